// Tests of the query engine over loopback, against a staging store filled by the test: request and reply
// bytes, key forms, time ranges, bucket order and visibility, request types, termination, truncated and
// over-long requests, failed reply sends, clients that stall the engine (held to the stall time), the
// listener's start and end (accepts that fail for want of descriptors included), queries beside a
// writer; then stager-query against the engine, and the engine on a whole stager fed through its
// organizer.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "http_peers.h"
#include "scratch_dir.h"
#include "ship_host.h"
#include "staging_store.h"
#include "stderr_capture.h"
#include "utl_sys.h"
#include "uts_stager.h"
#include "uts_stgbucket.h"
#include "uts_stgkeyindex.h"
#include "uts_stgmetrics.h"
#include "uts_stgqueries.h"
#include "uts_stgwindow.h"
#include "uts_tsspec.h"
#include "wait_clock.h"
#include "wire_bytes.h"

namespace {

constexpr int kIoTimeoutMs = 30000;
constexpr int kJoinTimeoutSeconds = 60;
constexpr uint64_t kAllTimes = UINT64_MAX;

const char kTruncatedQueryWarning[] = " WARNING: Truncated query, closing the client connections !\n";
const char kExcessDataWarning[] = " WARNING: Excess data in query !\n";
const char kTerminationMessage[] = "Received Termination,aborting\n";
const char kAcceptFailed[] = " Accept failed:";

// ---- Byte strings of the query protocol (wire_bytes.h has the rest).

// A string key as a request carries it: the length counts no NUL, and none follows.
Bytes RequestString(const std::string& text) {
  return Cat({BE32(static_cast<uint32_t>(text.size())), Bytes(text.begin(), text.end())});
}

Bytes RangeQueryPayload(uint64_t fromTime, uint64_t toTime, const Bytes& requestKey) {
  return Cat({BE32(1), BE64(fromTime), BE64(toTime), requestKey});
}
Bytes RangeQuery(uint64_t fromTime, uint64_t toTime, const Bytes& requestKey) {
  return Frame(RangeQueryPayload(fromTime, toTime, requestKey));
}

// Some well-formed request key for a spec whose key has this type.
Bytes AnyRequestKey(int32_t keyType) {
  if (keyType == kTypeString64) return RequestString("");
  return Bytes(suts_FixedFieldBytes(keyType), 0);
}

// ---- A loopback client pair.

// Connects sock, a TCP socket, to the loopback port.
bool ConnectTo(int sock, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Connects to the loopback port, from the loopback address from (any of 127.0.0.0/8) when given.
int ConnectLoopback(uint16_t port, const char* from = nullptr) {
  int sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock < 0) return -1;
  if (from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      close(sock);
      return -1;
    }
  }
  if (!ConnectTo(sock, port)) {
    close(sock);
    return -1;
  }
  return sock;
}

bool WaitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, kIoTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready == 1;
}

// Reads exactly n bytes; false on the end of the stream, an error or a time-out.
bool ReadExactly(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    if (!WaitReadable(fd)) return false;
    ssize_t got = read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// True when the peer has closed fd and nothing more arrived first.
bool ClosedByPeer(int fd) {
  uint8_t byte;
  return WaitReadable(fd) && read(fd, &byte, 1) == 0;
}

class ClientPair {
 public:
  ClientPair(uint16_t port1, uint16_t port2) : request(ConnectLoopback(port1)), reply(ConnectLoopback(port2)) {}
  // Only the request connection; ConnectReply adds the other.
  explicit ClientPair(uint16_t port1) : request(ConnectLoopback(port1)), reply(-1) {}
  // No connection yet; the test connects each one itself.
  ClientPair() : request(-1), reply(-1) {}
  ~ClientPair() {
    if (request >= 0) close(request);
    if (reply >= 0) close(reply);
  }
  ClientPair(const ClientPair&) = delete;
  ClientPair& operator=(const ClientPair&) = delete;

  void ConnectReply(uint16_t port2) { reply = ConnectLoopback(port2); }

  bool Send(const Bytes& bytes) {
    return send(request, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next reply frame, its length prefix included.
  ::testing::AssertionResult ReadFrame(Bytes* frame) {
    frame->assign(4, 0);
    if (!ReadExactly(reply, frame->data(), 4)) return ::testing::AssertionFailure() << "no reply length";
    uint32_t length = (uint32_t{(*frame)[0]} << 24) | (uint32_t{(*frame)[1]} << 16) | (uint32_t{(*frame)[2]} << 8) |
                      uint32_t{(*frame)[3]};
    frame->resize(4 + length);
    if (!ReadExactly(reply, frame->data() + 4, length)) return ::testing::AssertionFailure() << "short reply";
    return ::testing::AssertionSuccess();
  }

  int request;
  int reply;
};

// ---- The engine under test on its own store.

class TestSpec {
 public:
  explicit TestSpec(std::vector<int32_t> fieldTypes) : types(std::move(fieldTypes)) {
    spec.numFields = static_cast<int32_t>(types.size());
    spec.fieldTypes = types.data();
  }
  const suts_tsspec* Get() const { return &spec; }
  int32_t KeyType() const { return types[0]; }

 private:
  std::vector<int32_t> types;
  suts_tsspec spec{};
};

// The platform seam as it is, but for thread starts: the thread it starts says when its body has
// returned, so that a test sees a thread end by itself, before anything else ends it.
class ThreadEndWatch : public sutl_Sys {
 public:
  int StartThread(pthread_t* thread, void* (*threadBody)(void*), void* threadArg) override {
    body = threadBody;
    arg = threadArg;
    return sutl_Sys::StartThread(thread, &ThreadEndWatch::Watch, this);
  }
  // Whether the body of the thread started through the watch has returned within seconds.
  bool EndedWithin(int seconds) {
    std::unique_lock<std::mutex> hold(mutex);
    return ended.wait_for(hold, std::chrono::seconds(seconds), [this] { return bodyReturned; });
  }

 private:
  static void* Watch(void* self) {
    ThreadEndWatch& watch = *static_cast<ThreadEndWatch*>(self);
    void* result = watch.body(watch.arg);
    std::lock_guard<std::mutex> hold(watch.mutex);
    watch.bodyReturned = true;
    watch.ended.notify_all();
    return result;
  }

  void* (*body)(void*) = nullptr;  // written before the thread starts
  void* arg = nullptr;
  std::mutex mutex;
  std::condition_variable ended;
  bool bodyReturned = false;  // guarded by mutex
};

// Serves one last client pair to its end (so the thread is past its start, and what it wrote to the
// engine was sent before the reply the test read), then destroys the engine, which joins its thread.
// Returns what the thread wrote to standard error meanwhile.
std::string StopEngine(suts_StgQueryEngine*& engine, int32_t keyType) {
  if (engine == nullptr) return "";
  {
    ClientPair last(engine->BoundPort1(), engine->BoundPort2());
    Bytes frame;
    EXPECT_TRUE(last.Send(RangeQuery(0, 0, AnyRequestKey(keyType))));
    EXPECT_TRUE(last.ReadFrame(&frame));
  }
  StderrCapture capture;
  delete engine;
  engine = nullptr;
  return capture.Take();
}

constexpr int32_t kStagedKey = 7;
constexpr long kStagedTime = 70;

class QueryServer {
 public:
  explicit QueryServer(std::vector<int32_t> types, const suts_StgQueryLimits& limits = kQueryDefaultLimits)
      : spec(std::move(types)), engine(new suts_StgQueryEngine(store.Source(), spec.Get(), 0, 0, limits)) {
    EXPECT_TRUE(engine->Start());
  }
  ~QueryServer() { Stop(); }

  uint16_t Port1() const { return engine->BoundPort1(); }
  uint16_t Port2() const { return engine->BoundPort2(); }

  std::string Stop() { return StopEngine(engine, spec.KeyType()); }

  // For a spec of key int32, value int32: key kStagedKey with one record at kStagedTime in bucket 5,
  // the newest open bucket.
  void StageOneRecord() {
    suts_StgBucketSet* set = store.AddKey(HostOrder<int32_t>(kStagedKey));
    store.Advance(5);
    store.Append(set, 5, kStagedTime, HostOrder<int32_t>(0));
  }

  TestSpec spec;
  StagingStore store;
  suts_StgQueryEngine* engine;
};

// Times of the results in a reply whose result records all have resultBytes bytes, the time at offset
// timeOffset.
std::vector<uint64_t> TimesOf(const Bytes& frame, size_t resultBytes, size_t timeOffset) {
  std::vector<uint64_t> times;
  EXPECT_EQ((frame.size() - 4) % resultBytes, 0u);
  for (size_t at = 4; at + resultBytes <= frame.size(); at += resultBytes) {
    uint64_t time = 0;
    for (size_t i = 0; i < 8; ++i) time = (time << 8) | frame[at + timeOffset + i];
    times.push_back(time);
  }
  return times;
}

// Key int32, value int32: every result is 16 bytes, its time at offset 4.
constexpr size_t kFixedResultBytes = 16;
std::vector<uint64_t> QueryTimes(ClientPair& pair, int32_t key, uint64_t fromTime, uint64_t toTime) {
  Bytes frame;
  EXPECT_TRUE(pair.Send(RangeQuery(fromTime, toTime, BE32(static_cast<uint32_t>(key)))));
  EXPECT_TRUE(pair.ReadFrame(&frame));
  return TimesOf(frame, kFixedResultBytes, 4);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- Request and reply bytes.

TEST(QueryEngine, Int32KeyRequestAndReplyAreByteExact) {
  QueryServer server({kTypeInt32, kTypeInt64, kTypeString64});
  suts_StgBucketSet* set = server.store.AddKey(HostOrder<int32_t>(7));
  server.store.Advance(5);
  server.store.Append(set, 5, 100, Cat({HostOrder<int64_t>(5), StoredString("x")}));

  const Bytes request = {0, 0, 0, 0x18, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0xE8, 0, 0, 0, 7};
  EXPECT_EQ(request, RangeQuery(0, 1000, BE32(7))) << "the other tests build their requests this way";
  ClientPair pair(server.Port1(), server.Port2());
  ASSERT_TRUE(pair.Send(request));
  Bytes reply;
  ASSERT_TRUE(pair.ReadFrame(&reply));
  const Bytes expected = {0,    0, 0, 0x1A, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0,    0,
                          0x64, 0, 0, 0,    0, 0, 0, 0, 5, 0, 0, 0, 2, 0x78, 0};
  EXPECT_EQ(reply, expected);
}

TEST(QueryEngine, UnknownKeyAndYoungWindowGiveTheEmptyFrame) {
  QueryServer server({kTypeInt32, kTypeInt32});
  suts_StgBucketSet* set = server.store.AddKey(HostOrder<int32_t>(7));
  server.store.Append(set, 4, 40, HostOrder<int32_t>(1));
  ClientPair pair(server.Port1(), server.Port2());
  const Bytes emptyFrame = {0, 0, 0, 0};
  Bytes reply;

  ASSERT_EQ(server.store.currentBucket.load(), 4u);
  for (int32_t key : {7, 8}) {
    ASSERT_TRUE(pair.Send(RangeQuery(0, kAllTimes, BE32(static_cast<uint32_t>(key)))));
    ASSERT_TRUE(pair.ReadFrame(&reply));
    EXPECT_EQ(reply, emptyFrame) << "key " << key << " while currentBucket is 4";
  }
  server.store.Advance(5);
  EXPECT_EQ(QueryTimes(pair, 7, 0, kAllTimes), std::vector<uint64_t>{40}) << "bucket 4 is open now";
  ASSERT_TRUE(pair.Send(RangeQuery(0, kAllTimes, BE32(8))));
  ASSERT_TRUE(pair.ReadFrame(&reply));
  EXPECT_EQ(reply, emptyFrame) << "a key never staged";
}

TEST(QueryEngine, KeysOfEveryTypeTravelInTheirForms) {
  struct Case {
    const char* what;
    std::vector<int32_t> types;
    Bytes requestKey;
    Bytes storedKey;
    Bytes wireKey;
    Bytes storedValue;
    Bytes wireValue;
  };
  const std::string longKey = "a-series-key-longer-than-twelve";
  const std::string hugeKey(2000, 'k');
  const std::vector<Case> cases = {
      {"string key abc",
       {kTypeString64, kTypeFloat64},
       {0, 0, 0, 3, 0x61, 0x62, 0x63},
       StoredString("abc"),
       {0, 0, 0, 4, 0x61, 0x62, 0x63, 0},
       HostOrder(1.0),
       {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"empty string key",
       {kTypeString64, kTypeInt32},
       RequestString(""),
       StoredString(""),
       WireString(""),
       HostOrder<int32_t>(-2),
       {0xFF, 0xFF, 0xFF, 0xFE}},
      {"string key held in a heap array",
       {kTypeString64, kTypeString64},
       RequestString(longKey),
       StoredString(longKey),
       WireString(longKey),
       StoredString("v"),
       WireString("v")},
      {"string key over 1024 bytes",
       {kTypeString64, kTypeInt64},
       RequestString(hugeKey),
       StoredString(hugeKey),
       WireString(hugeKey),
       HostOrder<int64_t>(258),
       BE64(258)},
      {"int64 key",
       {kTypeInt64, kTypeInt32},
       BE64(static_cast<uint64_t>(-2)),
       HostOrder<int64_t>(-2),
       BE64(static_cast<uint64_t>(-2)),
       HostOrder<int32_t>(258),
       {0, 0, 1, 2}},
      {"float64 key",
       {kTypeFloat64, kTypeString64, kTypeInt32},
       {0x3F, 0xF8, 0, 0, 0, 0, 0, 0},
       HostOrder(1.5),
       {0x3F, 0xF8, 0, 0, 0, 0, 0, 0},
       Cat({StoredString("ab"), HostOrder<int32_t>(3)}),
       Cat({WireString("ab"), BE32(3)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueryServer server(c.types);
    suts_StgBucketSet* set = server.store.AddKey(c.storedKey);
    server.store.Advance(5);
    server.store.Append(set, 5, 42, c.storedValue);
    ClientPair pair(server.Port1(), server.Port2());
    ASSERT_TRUE(pair.Send(RangeQuery(0, 100, c.requestKey)));
    Bytes reply;
    ASSERT_TRUE(pair.ReadFrame(&reply));
    EXPECT_EQ(reply, Frame(Cat({c.wireKey, BE64(42), c.wireValue})));
  }
}

// ---- Which records come back, and in which order.

TEST(QueryEngine, TimeRangeIsInclusiveAndUnsigned) {
  QueryServer server({kTypeInt32, kTypeInt32});
  suts_StgBucketSet* set = server.store.AddKey(HostOrder<int32_t>(1));
  server.store.Advance(5);
  for (long time : {0L, 5L, 10L, 1000L, 1001L}) server.store.Append(set, 5, time, HostOrder<int32_t>(9));
  struct Case {
    uint64_t fromTime;
    uint64_t toTime;
    std::vector<uint64_t> times;
  };
  const std::vector<Case> cases = {
      {0, 1000, {1000, 10, 5, 0}}, {10, 10, {10}},
      {1001, 1001, {1001}},        {11, 5, {}},
      {1002, kAllTimes, {}},       {0, kAllTimes, {1001, 1000, 10, 5, 0}},
  };
  ClientPair pair(server.Port1(), server.Port2());
  for (const Case& c : cases) {
    EXPECT_EQ(QueryTimes(pair, 1, c.fromTime, c.toTime), c.times) << c.fromTime << ".." << c.toTime;
  }
}

TEST(QueryEngine, ResultsComeNewestBucketFirstThenNewestEntryFirst) {
  QueryServer server({kTypeInt32, kTypeInt32});
  suts_StgBucketSet* set = server.store.AddKey(HostOrder<int32_t>(1));
  server.store.Advance(12);  // open buckets 8..12 sit in elements 3, 4, 0, 1, 2
  server.store.Append(set, 8, 500, HostOrder<int32_t>(0));
  server.store.Append(set, 9, 3, HostOrder<int32_t>(0));
  for (long time = 100; time <= 108; ++time) server.store.Append(set, 10, time, HostOrder<int32_t>(0));
  server.store.Append(set, 11, 2, HostOrder<int32_t>(0));
  server.store.Append(set, 12, 1, HostOrder<int32_t>(0));
  ClientPair pair(server.Port1(), server.Port2());
  const std::vector<uint64_t> expected = {1, 2, 108, 107, 106, 105, 104, 103, 102, 101, 100, 3, 500};
  EXPECT_EQ(QueryTimes(pair, 1, 0, kAllTimes), expected);
}

TEST(QueryEngine, ShippedRecordIsReturnedUntilItsBucketIsRetired) {
  QueryServer server({kTypeInt32, kTypeInt32});
  suts_StgBucketSet* set = server.store.AddKey(HostOrder<int32_t>(1));
  server.store.Advance(6);
  server.store.Append(set, 5, 50, HostOrder<int32_t>(0));
  server.store.MarkShipped(set, 5);
  server.store.Append(set, 6, 60, HostOrder<int32_t>(0));
  ClientPair pair(server.Port1(), server.Port2());
  EXPECT_EQ(QueryTimes(pair, 1, 0, kAllTimes), (std::vector<uint64_t>{60, 50}));

  // Bucket 5 is freed (all shipped), bucket 6 waits as a pending segment: neither is searched.
  server.store.Advance(11);
  ASSERT_NE(set->pending, nullptr);
  EXPECT_EQ(QueryTimes(pair, 1, 0, kAllTimes), std::vector<uint64_t>{});
  server.store.Append(set, 11, 110, HostOrder<int32_t>(0));
  EXPECT_EQ(QueryTimes(pair, 1, 0, kAllTimes), std::vector<uint64_t>{110});
}

// ---- Request types, termination and client pairs.

TEST(QueryEngine, OtherRequestTypesGetNoReplyAndTheNextRequestIsAnswered) {
  QueryServer server({kTypeInt32, kTypeInt32});
  server.StageOneRecord();
  ClientPair pair(server.Port1(), server.Port2());
  ASSERT_TRUE(pair.Send(Frame(BE32(2))));
  ASSERT_TRUE(pair.Send(Frame(Cat({BE32(2), BE64(0), BE64(kAllTimes), BE32(kStagedKey)}))));
  ASSERT_TRUE(pair.Send(Frame(Cat({BE32(0), BE64(0)}))));
  EXPECT_EQ(QueryTimes(pair, kStagedKey, 0, kAllTimes), std::vector<uint64_t>{kStagedTime})
      << "the first frame on the reply connection";
}

TEST(QueryEngine, ZeroLengthRequestEndsThePairAndTheNextPairIsServed) {
  QueryServer server({kTypeInt32, kTypeInt32});
  server.StageOneRecord();
  StderrCapture capture;
  {
    ClientPair first(server.Port1(), server.Port2());
    ASSERT_TRUE(first.Send({0, 0, 0, 0}));
    EXPECT_TRUE(ClosedByPeer(first.reply));
    EXPECT_TRUE(ClosedByPeer(first.request));
  }
  EXPECT_EQ(capture.Take(), kTerminationMessage);
  ClientPair second(server.Port1(), server.Port2());
  EXPECT_EQ(QueryTimes(second, kStagedKey, 0, kAllTimes), std::vector<uint64_t>{kStagedTime});
}

TEST(QueryEngine, ClientOnTheFirstPortIsServedOnceItConnectsTheSecond) {
  QueryServer server({kTypeInt32, kTypeInt32});
  server.StageOneRecord();
  ClientPair pair(server.Port1());
  ASSERT_GE(pair.request, 0);
  ASSERT_TRUE(pair.Send(RangeQuery(0, kAllTimes, BE32(kStagedKey))));
  pair.ConnectReply(server.Port2());
  ASSERT_GE(pair.reply, 0);
  Bytes reply;
  ASSERT_TRUE(pair.ReadFrame(&reply));
  EXPECT_EQ(TimesOf(reply, kFixedResultBytes, 4), std::vector<uint64_t>{kStagedTime});
}

// ---- Malformed requests.

TEST(QueryEngine, RequestEndingBeforeItsFieldsClosesThePair) {
  struct Case {
    const char* what;
    std::vector<int32_t> types;
    Bytes payload;
  };
  const Bytes header = RangeQueryPayload(0, kAllTimes, {});
  const std::vector<Case> cases = {
      {"three bytes", {kTypeInt32, kTypeInt32}, {0, 0, 0}},
      {"cut inside fromTime", {kTypeInt32, kTypeInt32}, Cat({BE32(1), Bytes(7, 0)})},
      {"cut inside toTime", {kTypeInt32, kTypeInt32}, Cat({BE32(1), BE64(0), Bytes(3, 0)})},
      {"no key", {kTypeInt32, kTypeInt32}, header},
      {"cut inside an int32 key", {kTypeInt32, kTypeInt32}, Cat({header, {0, 0, 7}})},
      {"cut inside an int64 key", {kTypeInt64, kTypeInt32}, Cat({header, Bytes(7, 0)})},
      {"cut inside a string length", {kTypeString64, kTypeInt32}, Cat({header, {0, 0}})},
      {"string longer than the rest", {kTypeString64, kTypeInt32}, Cat({header, BE32(10), {'a', 'b', 'c'}})},
      {"string length 0xFFFFFFFF", {kTypeString64, kTypeInt32}, Cat({header, BE32(0xFFFFFFFF)})},
      {"string length 0x7FFFFFFF", {kTypeString64, kTypeInt32}, Cat({header, BE32(0x7FFFFFFF), {'x'}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueryServer server(c.types);
    StderrCapture capture;
    {
      ClientPair pair(server.Port1(), server.Port2());
      ASSERT_TRUE(pair.Send(Frame(c.payload)));
      EXPECT_TRUE(ClosedByPeer(pair.reply)) << "no reply, and the pair is closed";
    }
    EXPECT_EQ(capture.Take(), kTruncatedQueryWarning);
    ClientPair next(server.Port1(), server.Port2());
    Bytes reply;
    ASSERT_TRUE(next.Send(RangeQuery(0, kAllTimes, AnyRequestKey(c.types[0]))));
    EXPECT_TRUE(next.ReadFrame(&reply)) << "the next pair is served";
  }
}

TEST(QueryEngine, ExcessBytesAfterTheKeyAreReportedAndTheQueryIsAnswered) {
  QueryServer server({kTypeInt32, kTypeInt32});
  server.StageOneRecord();
  ClientPair pair(server.Port1(), server.Port2());
  StderrCapture capture;
  ASSERT_TRUE(pair.Send(Frame(Cat({RangeQueryPayload(0, kAllTimes, BE32(kStagedKey)), {0xAB}}))));
  Bytes reply;
  ASSERT_TRUE(pair.ReadFrame(&reply));
  EXPECT_EQ(capture.Take(), kExcessDataWarning);
  EXPECT_EQ(TimesOf(reply, kFixedResultBytes, 4), std::vector<uint64_t>{kStagedTime});
}

// ---- Clients that pair badly, leave or stop reading.

// Limits short enough that the tests wait for the engine's time-outs only briefly.
constexpr suts_StgQueryLimits kShortLimits{1000, 1000};
constexpr int32_t kAlpha = 1, kBeta = 2;
constexpr long kAlphaTime = 10, kBetaTime = 20;

// A server whose key kAlpha holds one record at kAlphaTime and key kBeta one at kBetaTime.
class TwoKeyServer : public QueryServer {
 public:
  TwoKeyServer() : QueryServer({kTypeInt32, kTypeInt32}, kShortLimits) {
    suts_StgBucketSet* alpha = store.AddKey(HostOrder<int32_t>(kAlpha));
    suts_StgBucketSet* beta = store.AddKey(HostOrder<int32_t>(kBeta));
    store.Advance(5);
    store.Append(alpha, 5, kAlphaTime, HostOrder<int32_t>(0));
    store.Append(beta, 5, kBetaTime, HostOrder<int32_t>(0));
  }
};

// Each way of connecting that used to mis-pair: every client gets its own records or nothing, never
// another client's, and a stray connection never holds up the clients after it.
TEST(QueryEngine, ReplyConnectionsPairOnlyWithTheirOwnClient) {
  struct Case {
    const char* what;
    void (*run)(TwoKeyServer& server);
  };
  const std::vector<Case> cases = {
      {"a stray request connection is closed after the pairing time and later clients pair right",
       [](TwoKeyServer& server) {
         ClientPair stray(server.Port1());
         EXPECT_TRUE(ClosedByPeer(stray.request));
         ClientPair a(server.Port1(), server.Port2());
         ClientPair b(server.Port1(), server.Port2());
         EXPECT_EQ(QueryTimes(a, kAlpha, 0, kAllTimes), std::vector<uint64_t>{kAlphaTime});
         EXPECT_EQ(QueryTimes(b, kBeta, 0, kAllTimes), std::vector<uint64_t>{kBetaTime});
       }},
      {"a stray reply connection is dropped at once",
       [](TwoKeyServer& server) {
         ClientPair stray;
         stray.reply = ConnectLoopback(server.Port2());
         EXPECT_TRUE(ClosedByPeer(stray.reply));
         ClientPair a(server.Port1(), server.Port2());
         EXPECT_EQ(QueryTimes(a, kAlpha, 0, kAllTimes), std::vector<uint64_t>{kAlphaTime});
       }},
      {"two clients on two addresses whose connects interleave",
       [](TwoKeyServer& server) {
         ClientPair a, b;
         a.request = ConnectLoopback(server.Port1(), "127.0.0.2");
         b.request = ConnectLoopback(server.Port1(), "127.0.0.3");
         b.reply = ConnectLoopback(server.Port2(), "127.0.0.3");
         a.reply = ConnectLoopback(server.Port2(), "127.0.0.2");
         EXPECT_EQ(QueryTimes(b, kBeta, 0, kAllTimes), std::vector<uint64_t>{kBetaTime});
         EXPECT_EQ(QueryTimes(a, kAlpha, 0, kAllTimes), std::vector<uint64_t>{kAlphaTime});
       }},
      {"a reply connection closed before it was accepted is dropped; the next one pairs",
       [](TwoKeyServer& server) {
         ClientPair a(server.Port1());
         close(ConnectLoopback(server.Port2()));
         a.ConnectReply(server.Port2());
         EXPECT_EQ(QueryTimes(a, kAlpha, 0, kAllTimes), std::vector<uint64_t>{kAlphaTime});
       }},
      {"a request connection closed before its partner came is passed over",
       [](TwoKeyServer& server) {
         close(ConnectLoopback(server.Port1()));
         ClientPair b(server.Port1(), server.Port2());
         EXPECT_EQ(QueryTimes(b, kBeta, 0, kAllTimes), std::vector<uint64_t>{kBetaTime});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoKeyServer server;
    StderrOf([&] { c.run(server); });
  }
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A client that queues requests and leaves: its pair is closed at the first reply that cannot be sent,
// its other requests are dropped, and the next client is served.
TEST(QueryEngine, ClientThatLeavesLosesItsPairAndItsQueuedRequests) {
  TwoKeyServer server;
  StderrCapture capture;
  {
    ClientPair leaving(server.Port1(), server.Port2());
    EXPECT_EQ(QueryTimes(leaving, kAlpha, 0, kAllTimes), std::vector<uint64_t>{kAlphaTime});
    Bytes queued;
    for (int i = 0; i < 2000; ++i) queued = Cat({queued, RangeQuery(0, kAllTimes, BE32(kAlpha))});
    ASSERT_TRUE(leaving.Send(queued));
  }
  ClientPair next(server.Port1(), server.Port2());
  EXPECT_EQ(QueryTimes(next, kBeta, 0, kAllTimes), std::vector<uint64_t>{kBetaTime});
  const std::string err = capture.Take();
  EXPECT_LE(Count(err, "Sender:"), 1u) << err.substr(0, 2000);
  EXPECT_LE(Count(err, "could not be sent"), 1u) << err.substr(0, 2000);
}

// A server whose key kAlpha has a reply of about 24 MB, more than a loopback connection's buffers hold
// (so a client that does not read it stalls the send), and whose key kBeta holds one small record.
class BigReplyServer : public QueryServer {
 public:
  explicit BigReplyServer(const suts_StgQueryLimits& limits) : QueryServer({kTypeInt32, kTypeString64}, limits) {
    suts_StgBucketSet* big = store.AddKey(HostOrder<int32_t>(kAlpha));
    suts_StgBucketSet* small = store.AddKey(HostOrder<int32_t>(kBeta));
    store.Advance(5);
    const Bytes value = StoredString(std::string(60000, 'v'));
    for (long time = 0; time < 400; ++time) store.Append(big, 5, time, value);
    store.Append(small, 5, kBetaTime, StoredString("b"));
  }
};

const Bytes kBetaReply = Frame(Cat({BE32(kBeta), BE64(kBetaTime), WireString("b")}));

// A client that never reads its replies holds the engine for at most the stall time: its pair is then
// closed, and a client waiting meanwhile is served.
TEST(QueryEngine, ClientThatDoesNotReadLosesItsPairAfterTheStallTime) {
  BigReplyServer server(kShortLimits);
  StderrCapture capture;
  ClientPair reader;
  {
    ClientPair stalled(server.Port1(), server.Port2());
    Bytes frame;
    ASSERT_TRUE(stalled.Send(RangeQuery(0, kAllTimes, BE32(kBeta))));
    ASSERT_TRUE(stalled.ReadFrame(&frame)) << "paired before the next client connects";
    ASSERT_TRUE(stalled.Send(RangeQuery(0, kAllTimes, BE32(kAlpha))));
    reader.request = ConnectLoopback(server.Port1());
    reader.reply = ConnectLoopback(server.Port2());
    ASSERT_TRUE(reader.Send(RangeQuery(0, kAllTimes, BE32(kBeta))));
    ASSERT_TRUE(reader.ReadFrame(&frame)) << "served once the stalled client's pair was closed";
    EXPECT_EQ(frame, kBetaReply);
    EXPECT_TRUE(ClosedByPeer(stalled.request));
  }
  const std::string err = capture.Take();
  EXPECT_TRUE(Contains(err, "read nothing of its reply for 1000 ms")) << err;
}

// The promise of the query protocol at its own figure: a client that misbehaves holds another client
// back for at most the stall time, counted for a whole request and its reply, not for each read or send
// (three stalled sends of one reply used to hold the other client for three times that, and a request
// trickling in forever). The misbehaving client's first bytes are there before the other client
// connects, so the engine turns to it first; a thread goes on misbehaving until the engine closes the pair.
TEST(QueryEngine, MisbehavingClientHoldsAnotherBackAtMostTheStallTime) {
  struct Case {
    const char* what;
    Bytes first;
    void (*goOn)(ClientPair& client);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"floods queries and reads none of the replies", RangeQuery(0, kAllTimes, BE32(kAlpha)),
       [](ClientPair& client) {
         const Bytes query = RangeQuery(0, kAllTimes, BE32(kAlpha));
         while (client.Send(query)) {
         }
       },
       "was not sent in full within 5000 ms"},
      {"trickles a request in, a byte at a time", Cat({BE32(1000), {0}}),
       [](ClientPair& client) {
         while (client.Send({0})) PauseMillis(50);
       },
       "sent only part of a request within 5000 ms"},
  };
  constexpr double kMarginSeconds = 2;  // far below a second stall time
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BigReplyServer server(kQueryDefaultLimits);
    StderrCapture capture;
    ClientPair bad(server.Port1(), server.Port2());
    Bytes frame;
    ASSERT_TRUE(bad.Send(RangeQuery(0, kAllTimes, BE32(kBeta))));
    ASSERT_TRUE(bad.ReadFrame(&frame)) << "paired before the other client connects";
    ASSERT_TRUE(bad.Send(c.first));
    std::atomic<bool> closed{false};
    std::thread misbehave([&] {
      c.goOn(bad);
      closed.store(true);
    });
    double waited = 0;
    {
      ClientPair other(server.Port1(), server.Port2());
      const double start = MonotonicSeconds();
      EXPECT_TRUE(other.Send(RangeQuery(0, kAllTimes, BE32(kBeta))));
      EXPECT_TRUE(other.ReadFrame(&frame));
      waited = MonotonicSeconds() - start;
      EXPECT_EQ(frame, kBetaReply);
    }
    EXPECT_TRUE(WaitUntil([&closed] { return closed.load(); }, kIoTimeoutMs / 1000, 10))
        << "the engine closes the misbehaving client's pair";
    shutdown(bad.request, SHUT_RDWR);
    misbehave.join();
    const std::string err = capture.Take();
    EXPECT_LE(waited, kQueryDefaultLimits.stallMs / 1000.0 + kMarginSeconds) << err;
    EXPECT_TRUE(Contains(err, c.message)) << err;
  }
}

// ---- The listener's start and end.

TEST(QueryEngine, BindFailureIsReportedAndTheThreadEndsAtItsFirstAccept) {
  QueryServer server({kTypeInt32, kTypeInt32});
  ThreadEndWatch watch;  // outlives the engine, which joins its thread
  StderrCapture capture;
  suts_StgQueryEngine* clash = new suts_StgQueryEngine(server.store.Source(), server.spec.Get(), server.Port1(), 0);
  sutl_InstallSys(&watch);
  const bool started = clash->Start();
  sutl_InstallSys(nullptr);
  ASSERT_TRUE(started) << "the thread starts, and ends at once";
  const bool ended = watch.EndedWithin(kJoinTimeoutSeconds);
  const std::string err = capture.Take();
  EXPECT_TRUE(ended) << "the thread ends by itself at its first accept";
  EXPECT_TRUE(Contains(err, "Binding socket failed:")) << err;
  EXPECT_TRUE(Contains(err, kAcceptFailed)) << err;
  EXPECT_EQ(clash->BoundPort1(), 0);
  delete clash;
}

// The soft limit on open descriptors, lowered for a scope and put back in every path.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(rlim_t soft) {
    lowered = getrlimit(RLIMIT_NOFILE, &saved) == 0;
    rlimit limit = saved;
    limit.rlim_cur = soft;
    lowered = lowered && setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  ~LoweredFileLimit() {
    if (lowered) {
      EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0) << "the open file limit could not be put back";
    }
  }
  LoweredFileLimit(const LoweredFileLimit&) = delete;
  LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;

  bool Lowered() const { return lowered; }

 private:
  rlimit saved{};
  bool lowered;
};

// The lowest free descriptor number: with the soft limit there, no descriptor can be opened at all
// (descriptors above it stay usable), whatever gaps the table has.
rlim_t LowestFreeDescriptor() {
  const int fd = open("/dev/null", O_RDONLY);
  if (fd >= 0) close(fd);
  return fd < 0 ? 0 : static_cast<rlim_t>(fd);
}

double AcceptFailuresExposed() {
  sutl_Exposition out;
  suts_stgMetrics.Write(out);
  return SampleValue(out.Text(), "stager_query_accept_failures_total");
}

// An accept that fails for want of descriptors is counted and retried, never the end of the thread: a
// client that connected while the process had no descriptor free is served once one is, and so is a new
// client. The failures are reported on one line, however many there are.
TEST(QueryEngine, AcceptFailuresAreCountedAndRetriedUntilDescriptorsAreFree) {
  constexpr uint64_t kFailures = 3;  // so that the retries, and the one line for them all, are seen
  QueryServer server({kTypeInt32, kTypeInt32});
  server.StageOneRecord();
  // Served before the limit is lowered, and kept open, so that the engine opens or closes no
  // descriptor of its own while the limit is down.
  ClientPair served(server.Port1(), server.Port2());
  EXPECT_EQ(QueryTimes(served, kStagedKey, 0, kAllTimes), std::vector<uint64_t>{kStagedTime});
  StderrCapture capture;  // its file is open before the limit is lowered
  ClientPair early;
  early.request = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_GE(early.request, 0);
  const uint64_t before = suts_stgMetrics.queries.acceptFailures.Get();
  {
    LoweredFileLimit limit(LowestFreeDescriptor());
    ASSERT_TRUE(limit.Lowered()) << strerror(errno);
    ASSERT_TRUE(ConnectTo(early.request, server.Port1())) << "the kernel completes a connection the engine cannot take";
    EXPECT_TRUE(WaitUntil([&] { return suts_stgMetrics.queries.acceptFailures.Get() >= before + kFailures; },
                          kIoTimeoutMs / 1000, 1));
  }
  early.ConnectReply(server.Port2());
  EXPECT_EQ(QueryTimes(early, kStagedKey, 0, kAllTimes), std::vector<uint64_t>{kStagedTime})
      << "the client that connected while no descriptor was free";
  ClientPair later(server.Port1(), server.Port2());
  EXPECT_EQ(QueryTimes(later, kStagedKey, 0, kAllTimes), std::vector<uint64_t>{kStagedTime});
  EXPECT_GE(AcceptFailuresExposed(), static_cast<double>(before + kFailures));
  const std::string err = capture.Take();
  EXPECT_EQ(Count(err, "Query: a query connection could not be accepted: Too many open files;"), 1u) << err;
  EXPECT_TRUE(Contains(err, "raise the stager's open file limit (ulimit -n)")) << err;
  EXPECT_FALSE(Contains(err, kAcceptFailed)) << err;
}

TEST(QueryEngine, DestructorEndsTheThreadQuietlyAndClosesThePorts) {
  QueryServer server({kTypeInt32, kTypeInt32});
  const uint16_t port1 = server.Port1();
  const uint16_t port2 = server.Port2();
  ASSERT_NE(port1, 0);
  ASSERT_NE(port2, 0);
  const std::string err = server.Stop();
  EXPECT_FALSE(Contains(err, kAcceptFailed)) << err;
  EXPECT_EQ(ConnectLoopback(port1), -1);
  EXPECT_EQ(ConnectLoopback(port2), -1);
}

TEST(QueryEngine, DestructorEndsAClientPairThatIsStillBeingServed) {
  QueryServer server({kTypeInt32, kTypeInt32});
  ClientPair idle(server.Port1(), server.Port2());
  // The pair is served once it answers a query; it then stays open, waiting for the next request.
  Bytes frame;
  ASSERT_TRUE(idle.Send(RangeQuery(0, 0, AnyRequestKey(kTypeInt32))));
  ASSERT_TRUE(idle.ReadFrame(&frame));
  delete server.engine;  // returns only once the query thread has ended
  server.engine = nullptr;
  // The engine closed the pair before its destructor returned: the end of the stream is there already.
  struct pollfd closed = {idle.reply, POLLIN, 0};
  ASSERT_EQ(poll(&closed, 1, kIoTimeoutMs), 1);
  char byte;
  EXPECT_EQ(recv(idle.reply, &byte, 1, 0), 0);
}

// ---- Queries beside the store's writer.

// One result of the spec (key int32, value int64 and string64).
struct MixedResult {
  uint32_t key;
  uint64_t time;
  uint64_t number;
  std::string text;
};

bool ParseMixedResults(const Bytes& frame, std::vector<MixedResult>* results) {
  size_t at = 4;
  auto take = [&](size_t n, uint64_t* value) {
    if (at + n > frame.size()) return false;
    *value = 0;
    for (size_t i = 0; i < n; ++i) *value = (*value << 8) | frame[at + i];
    at += n;
    return true;
  };
  while (at < frame.size()) {
    MixedResult r;
    uint64_t key, length;
    if (!take(4, &key) || !take(8, &r.time) || !take(8, &r.number) || !take(4, &length)) return false;
    if (length == 0 || at + length > frame.size() || frame[at + length - 1] != 0) return false;
    r.key = static_cast<uint32_t>(key);
    r.text.assign(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + length - 1));
    at += length;
    results->push_back(r);
  }
  return true;
}

TEST(QueryEngineConcurrency, QueriesSeeWholeRecordsWhileTheStoreIsWritten) {
  QueryServer server({kTypeInt32, kTypeInt64, kTypeString64});
  StagingStore& store = server.store;
  suts_StgBucketSet* set = store.AddKey(HostOrder<int32_t>(1));
  store.Advance(5);
  constexpr long kRecords = 20000;
  constexpr long kRecordsPerBucket = 100;
  constexpr long kNewKeyEvery = 250;
  const std::string text = "a value held in a heap array";
  ClientPair pair(server.Port1(), server.Port2());

  // One query: every result whole, of key 1, strictly newest first (times rise with bucket and order).
  auto queryIsConsistent = [&](long query) {
    Bytes reply;
    std::vector<MixedResult> results;
    if (!pair.Send(RangeQuery(0, kAllTimes, BE32(1))) || !pair.ReadFrame(&reply) ||
        !ParseMixedResults(reply, &results)) {
      ADD_FAILURE() << "query " << query << " failed or gave a malformed reply";
      return false;
    }
    for (size_t i = 0; i < results.size(); ++i) {
      const MixedResult& r = results[i];
      if (r.key != 1 || r.number != r.time || r.text != text || (i > 0 && r.time >= results[i - 1].time)) {
        ADD_FAILURE() << "query " << query << " result " << i << " time " << r.time;
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(queryIsConsistent(0)) << "the engine answers before the writer starts";

  // Records 0, 1, 2, ... with rising times and buckets, as the organizer would place them: the window
  // moves on every kRecordsPerBucket records (every other bucket shipped first), and new keys arrive.
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    for (long i = 0; i < kRecords; ++i) {
      const uint64_t bucket = 5 + static_cast<uint64_t>(i / kRecordsPerBucket);
      if (bucket > store.currentBucket.load()) {
        if (bucket % 2 == 0) store.MarkShipped(set, bucket - 1);
        store.Advance(bucket);
      }
      if (i % kNewKeyEvery == 0) store.AddKey(HostOrder<int32_t>(static_cast<int32_t>(1000 + i)));
      store.Append(set, bucket, i, Cat({HostOrder<int64_t>(i), StoredString(text)}));
    }
    writerDone.store(true);
  });
  long queries = 1;
  while ((!writerDone.load() || queries < 20) && queryIsConsistent(queries)) ++queries;
  writer.join();

  // The window ends at bucket 204: the records of buckets 200..204 are open, newest first.
  Bytes reply;
  std::vector<MixedResult> results;
  ASSERT_TRUE(pair.Send(RangeQuery(0, kAllTimes, BE32(1))));
  ASSERT_TRUE(pair.ReadFrame(&reply));
  ASSERT_TRUE(ParseMixedResults(reply, &results));
  std::vector<uint64_t> times;
  for (const MixedResult& r : results) times.push_back(r.time);
  std::vector<uint64_t> expected;
  for (long i = kRecords - 1; i >= kRecords - kBucketsPerSet * kRecordsPerBucket; --i) {
    expected.push_back(static_cast<uint64_t>(i));
  }
  EXPECT_EQ(times, expected);
}

// ---- The engine with the query tool.

TEST(QueryEngineWithTool, StagerQueryPrintsTheEnginesReply) {
  QueryServer server({kTypeInt32, kTypeInt64, kTypeString64});
  suts_StgBucketSet* set = server.store.AddKey(HostOrder<int32_t>(7));
  server.store.Advance(5);
  server.store.Append(set, 4, 50, Cat({HostOrder<int64_t>(5), StoredString("x")}));
  server.store.Append(set, 5, 100, Cat({HostOrder<int64_t>(6), StoredString("y")}));
  ScratchDir dir;
  const std::string specPath = dir.WriteFile("spec", "trades\nint32 id\nint64 qty\nstring64 venue\n");
  ChildProcess query(
      BuiltProgram("stager-query"),
      {specPath, "127.0.0.1", std::to_string(server.Port1()), std::to_string(server.Port2()), "7", "0", "1000"},
      dir.File("out"), dir.File("err"));
  ASSERT_TRUE(query.Wait(kIoTimeoutMs / 1000)) << ReadFileText(dir.File("err"));
  EXPECT_TRUE(WIFEXITED(query.Status()) && WEXITSTATUS(query.Status()) == 0) << ReadFileText(dir.File("err"));
  EXPECT_EQ(ReadFileText(dir.File("out")), "7,100,6,y\n7,50,5,x\n");
}

// ---- The engine on a whole stager.

TEST(QueryEngineOnStager, AnswersFromTheOrganizersOpenBuckets) {
  constexpr long kWindowMicros = 60000000;     // buckets of 15 s
  constexpr long kFirstTime = 10 * 15000000L;  // bucket 10
  ScratchDir dir;
  const std::string recoveryPath = dir.MakeSubdir("recovery");
  SilentShipHost shipHost;
  TestSpec spec({kTypeInt32, kTypeInt64});
  suts_StgShipLink link;
  ASSERT_TRUE(link.Connect("127.0.0.1", shipHost.Port1(), shipHost.Port2()));
  suts_Stager stager(recoveryPath.c_str(), nullptr, *spec.Get(), kWindowMicros, link, nullptr);
  ASSERT_TRUE(stager.Start());
  suts_StgQueryEngine* engine = new suts_StgQueryEngine(
      &stager, spec.Get(), {sutl_OpenListenSocket(nullptr, 0), sutl_OpenListenSocket(nullptr, 0)});
  ASSERT_TRUE(engine->Start());

  for (long stamp : {kFirstTime, kFirstTime + 1}) {
    sutl_RawBytefield key = RawField(HostOrder<int32_t>(7));
    sutl_RawBytefield value = RawField(HostOrder<int64_t>(stamp));
    suts_StgRecoveryFile& file = *stager.Recovery().LogRecord(stamp, key, value);
    stager.HandOff().Enqueue(file, stamp, key, value);
  }
  const Bytes expected = Frame(Cat({BE32(7), BE64(kFirstTime + 1), BE64(kFirstTime + 1),  //
                                    BE32(7), BE64(kFirstTime), BE64(kFirstTime)}));
  {
    // The organizer thread places the records in its own time; ask until both are there.
    ClientPair pair(engine->BoundPort1(), engine->BoundPort2());
    const double deadline = MonotonicSeconds() + kIoTimeoutMs / 1000;
    Bytes reply;
    do {
      ASSERT_TRUE(pair.Send(RangeQuery(0, kAllTimes, BE32(7))));
      ASSERT_TRUE(pair.ReadFrame(&reply));
    } while (reply != expected && MonotonicSeconds() < deadline);
    EXPECT_EQ(reply, expected);
  }
  stager.Terminate();
  StopEngine(engine, kTypeInt32);
}

}  // namespace
