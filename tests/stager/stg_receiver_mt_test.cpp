// The data receiver over loopback: the receiver runs on its own thread against a test-owned recovery
// writer and hand-off, and an in-test feeder sends hand-built frames. Each test checks what was
// queued, what was logged to the recovery files, and what was reported on standard error.
#include "stg_receiver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"
#include "stderr_capture.h"
#include "uts_stgorgthread.h"
#include "uts_stgplayback.h"
#include "uts_wire.h"
#include "wait_clock.h"
#include "wire_bytes.h"

namespace {

// A record of the spec "string64 key, int64 n, string64 note": key, time, n, note.
Bytes Rec(const std::string& key, int64_t time, int64_t n, const std::string& note) {
  return Cat({WireString(key), BE64(static_cast<uint64_t>(time)), BE64(static_cast<uint64_t>(n)), WireString(note)});
}

// A record as the tests expect it: key text, time stamp and value bytes in stored form.
struct Stored {
  std::string key;
  long time;
  Bytes value;
  bool operator==(const Stored& o) const { return key == o.key && time == o.time && value == o.value; }
};
std::ostream& operator<<(std::ostream& os, const Stored& s) { return os << "{" << s.key << ", " << s.time << "}"; }

Bytes HostValue(int64_t n, const std::string& note) {
  Bytes out(8 + note.size() + 1, 0);
  memcpy(out.data(), &n, 8);
  memcpy(out.data() + 8, note.data(), note.size());
  return out;
}
Stored Expect(const std::string& key, long time, int64_t n, const std::string& note) {
  return {key, time, HostValue(n, note)};
}

// The feeder's side of the two data connections.
class Feeder {
 public:
  void Connect(int which, unsigned short port) {
    int& sock = which == 1 ? sock1 : sock2;
    sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  void Send(int which, const Bytes& bytes) {
    int sock = which == 1 ? sock1 : sock2;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  void Close() {
    if (sock1 >= 0) close(sock1);
    if (sock2 >= 0) close(sock2);
    sock1 = sock2 = -1;
  }
  // Whether the receiver closes connection `which` (its end arrives) within the time-out.
  bool ClosedByReceiver(int which) {
    const int sock = which == 1 ? sock1 : sock2;
    pollfd entry = {sock, POLLIN, 0};
    char byte;
    return poll(&entry, 1, 120000) == 1 && recv(sock, &byte, 1, 0) == 0;
  }
  // Reads connection `which` until the receiver closes it; the bytes that came first, or nullopt when
  // the close does not come within the time-out. A close that leaves sent bytes unread arrives as a
  // reset.
  std::optional<Bytes> ReadUntilClosedByReceiver(int which) {
    const int sock = which == 1 ? sock1 : sock2;
    Bytes got;
    pollfd entry = {sock, POLLIN, 0};
    unsigned char chunk[256];
    while (poll(&entry, 1, 120000) == 1) {
      const ssize_t n = recv(sock, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return got;
      if (n < 0) return std::nullopt;
      got.insert(got.end(), chunk, chunk + n);
    }
    return std::nullopt;
  }
  ~Feeder() { Close(); }

 private:
  int sock1 = -1;
  int sock2 = -1;
};

// One receiver with its own recovery directory, writer and hand-off, running on a thread,
// and the feeder's connections. Standard error is captured from Start until Finish.
class ReceiverSession {
 public:
  explicit ReceiverSession(const std::string& specText = "t string64 key int64 n string64 note\n",
                           const suts_StgReceiverOptions& options = suts_StgReceiverOptions{}) {
    EXPECT_EQ(spec.Init(dir.WriteFile("spec", specText).c_str()), kSpecLoaded);
    recoveryDir = dir.MakeSubdir("rec");
    writer = std::make_unique<suts_StgRecovery>(recoveryDir.c_str());
    handOff = std::make_unique<suts_StgHandOff>(spec, recoveryDir.c_str());
    receiver = std::make_unique<suts_StgDataReceiver>(spec, *writer, *handOff, sutl_OpenListenSocket(nullptr, 0),
                                                      sutl_OpenListenSocket(nullptr, 0), options);
    port1 = receiver->BoundPort1();
    port2 = receiver->BoundPort2();
    EXPECT_NE(port1, 0);
    EXPECT_NE(port2, 0);
    stderrCapture.emplace();
    thread = std::thread([this] {
      end = receiver->Run(stop);
      terminated = end == kFeedTerminated;
    });
  }
  ~ReceiverSession() {
    feeder.Close();
    if (thread.joinable()) thread.join();
    receiver.reset();
    handOff.reset();
    if (writer) writer->Terminate();
    writer.reset();
    spec.Clear();
  }

  void ConnectBoth() {
    feeder.Connect(1, port1);
    feeder.Connect(2, port2);
  }
  // Whether Finish closes the feeder's connections first, or the receiver ends by itself.
  enum class Feed { kClosed, kLeftOpen };
  // Waits for the receiver and returns what it wrote to standard error.
  std::string Finish(Feed feed = Feed::kClosed) {
    if (feed == Feed::kClosed) feeder.Close();
    thread.join();
    return stderrCapture->Take();
  }
  long Queued() { return handOff->Queued(); }
  // The size of the first recovery file, as the file system has it.
  long FirstFileSize() const {
    struct stat status;
    return stat((recoveryDir + "/F1").c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
  }
  // Takes every queued record, in order.
  std::vector<Stored> Take() {
    std::vector<Stored> out;
    std::vector<suts_StgROTransfer::QEntry> batch(kDrainLimit);
    for (long n = handOff->Drain(batch.data()).records; n > 0; n = handOff->Drain(batch.data()).records) {
      for (long i = 0; i < n; ++i) {
        suts_StgROTransfer::QEntry& e = batch[static_cast<size_t>(i)];
        out.push_back(StoredOf(e.key, e.time, e.value));
        lastValueLength = e.value.length;
        lastValueInline = e.value.Data() == e.value.storage;
        EXPECT_NE(e.ref, nullptr);
        e.key.Free();
        e.value.Free();
      }
    }
    return out;
  }
  // The organizer's and the shipper's part at once: once at least `atLeast` records wait, takes one
  // batch (up to 1000) under the mutex, then confirms each taken record with Mark after releasing it,
  // while the receiver goes on adding. Appends the records to out and their file numbers to files.
  void TakeBatchAndConfirm(long atLeast, std::vector<Stored>& out, std::vector<unsigned long>& files) {
    std::vector<void*> refs;
    // Only this test takes records out, so what is counted here is still queued at the drain.
    if (handOff->Queued() >= atLeast) {
      std::vector<suts_StgROTransfer::QEntry> batch(kDrainLimit);
      const long n = handOff->Drain(batch.data()).records;
      for (long i = 0; i < n; ++i) {
        suts_StgROTransfer::QEntry& e = batch[static_cast<size_t>(i)];
        out.push_back(StoredOf(e.key, e.time, e.value));
        files.push_back(suts_StgRecovery::FileNumberOf(e.ref));
        refs.push_back(e.ref);
        e.key.Free();
        e.value.Free();
      }
    }
    for (void* ref : refs) writer->Mark(ref);
  }
  // Every record in the recovery files, read back once the writer has written out its buffer.
  std::vector<Stored> Logged() {
    handOff.reset();
    writer->Terminate();
    writer.reset();
    std::vector<Stored> out;
    suts_StgRecoveryPlayback playback(spec, recoveryDir.c_str());
    suts_StgEntry e;
    while (playback.QNext(e) == 0) {
      out.push_back(StoredOf(e.key, e.time, e.value));
      e.key.Free();
      e.value.Free();
    }
    return out;
  }

  Feeder feeder;
  sutl_StopNotice stop;
  std::unique_ptr<suts_StgDataReceiver> receiver;
  // The listening ports, read before the receiver runs (it closes its listening sockets once the
  // feeder is connected).
  unsigned short port1 = 0;
  unsigned short port2 = 0;
  // Written by the receiver thread before it ends; read after the join.
  suts_StgFeedEnd end = kFeedClosed;
  bool terminated = false;
  int32_t lastValueLength = -1;
  bool lastValueInline = false;

 private:
  static Stored StoredOf(const sutl_RawBytefield& key, long time, const sutl_RawBytefield& value) {
    return {reinterpret_cast<const char*>(key.Data()), time, Bytes(value.Data(), value.Data() + value.length)};
  }

  ScratchDir dir;
  suts_tsspec spec{};
  std::string recoveryDir;
  std::unique_ptr<suts_StgRecovery> writer;
  std::unique_ptr<suts_StgHandOff> handOff;
  std::thread thread;
  std::optional<StderrCapture> stderrCapture;
};

TEST(DataReceiver, ThreeRecordsOfOneFrameAreLoggedAndQueuedInOrder) {
  ReceiverSession s;
  s.ConnectBoth();
  s.feeder.Send(1, Frame(Cat({Rec("alpha", 256, 1, "x"), Rec("a key longer than twelve", 5, -2, "a long note text"),
                              Rec("c", 0, 3, "")})));
  s.feeder.Send(1, Frame(Rec("next", 7, 4, "frame")));
  EXPECT_EQ(s.Finish(), "");
  EXPECT_FALSE(s.terminated);
  std::vector<Stored> expected = {Expect("alpha", 256, 1, "x"),
                                  Expect("a key longer than twelve", 5, -2, "a long note text"), Expect("c", 0, 3, ""),
                                  Expect("next", 7, 4, "frame")};
  EXPECT_EQ(s.Take(), expected);
  EXPECT_EQ(s.Logged(), expected);
}

TEST(DataReceiver, EndsOfTheFeedAndTheirMessages) {
  struct Case {
    const char* label;
    Bytes tail;  // sent after one good frame, before the feeder closes
    std::string message;
  } cases[] = {
      {"closed between frames", {}, ""},
      {"two bytes of a length", {0, 0}, "Incomplete bytefield length read!\n"},
      {"a cut frame", Cat({BE32(100), Bytes(10, 'z')}), "Socket Receiver: socket closed prematurely!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReceiverSession s;
    s.ConnectBoth();
    s.feeder.Send(1, Cat({Frame(Rec("k", 1, 1, "n")), c.tail}));
    EXPECT_EQ(s.Finish(), c.message);
    EXPECT_FALSE(s.terminated);
    EXPECT_EQ(s.Take(), std::vector<Stored>{Expect("k", 1, 1, "n")});
  }
}

TEST(DataReceiver, LengthArrivingInTwoPiecesIsOneFrame) {
  ReceiverSession s;
  s.ConnectBoth();
  Bytes frame = Frame(Rec("k", 2, 2, "n"));
  s.feeder.Send(1, Bytes(frame.begin(), frame.begin() + 2));
  s.feeder.Send(1, Bytes(frame.begin() + 2, frame.end()));
  EXPECT_EQ(s.Finish(), "");
  EXPECT_EQ(s.Take(), std::vector<Stored>{Expect("k", 2, 2, "n")});
}

TEST(DataReceiver, TerminationMarkerEndsRunAndIsReported) {
  ReceiverSession s;
  s.ConnectBoth();
  s.feeder.Send(1, Cat({Frame(Rec("k", 3, 3, "n")), BE32(0), Frame(Rec("never", 4, 4, "n"))}));
  EXPECT_EQ(s.Finish(ReceiverSession::Feed::kLeftOpen), "Received Termination,aborting\n");
  EXPECT_TRUE(s.terminated);
  EXPECT_EQ(s.Take(), std::vector<Stored>{Expect("k", 3, 3, "n")});
}

// Waits, within a generous bound, until condition holds; the receiver runs on its own thread.
template <typename Condition>
bool Eventually(Condition condition) {
  return WaitUntil(condition, 120, 0);
}

TEST(DataReceiver, PausedFeedIsWrittenOutWhileTheConnectionStaysOpen) {
  ReceiverSession s;
  s.ConnectBoth();
  s.feeder.Send(1, Frame(Cat({Rec("k", 1, 1, "n"), Rec("k", 2, 2, "n")})));
  // Per record: time 8, value length 4, key "k" 2, value 8 + "n" 2.
  EXPECT_TRUE(Eventually([&] { return s.FirstFileSize() == 2 * 24; })) << s.FirstFileSize();
  EXPECT_EQ(s.Finish(), "");
}

TEST(DataReceiver, StopNoticeEndsTheRunWhileItWaits) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "waiting for the feed" : "waiting for a feeder");
    ReceiverSession s;
    if (connected) {
      s.ConnectBoth();
      s.feeder.Send(1, Frame(Rec("k", 1, 1, "n")));
      ASSERT_TRUE(Eventually([&] { return s.Queued() == 1; }));
    }
    s.stop.Raise();
    EXPECT_EQ(s.Finish(ReceiverSession::Feed::kLeftOpen), "");
    EXPECT_EQ(s.end, kFeedStopped);
    EXPECT_EQ(s.Take().size(), connected ? 1u : 0u);
  }
}

// The one-feeder run in each of its forms: the default, acknowledged, and with a backlog limit far
// above what a test feeds.
struct OneFeederForm {
  const char* label;
  suts_StgReceiverOptions options;
};
std::vector<OneFeederForm> OneFeederForms() {
  OneFeederForm plain{"unacknowledged", {}};
  OneFeederForm acknowledged{"acknowledged", {}};
  acknowledged.options.acks = suts_StgFeedAcks::kOn;
  OneFeederForm limited{"with a backlog limit", {}};
  limited.options.maxBacklogBytes = 1ull << 30;
  return {plain, acknowledged, limited};
}
const char* const kRecordSpec = "t string64 key int64 n string64 note\n";

// A frame that arrives after the stop is not taken, and the run closes both of the feeder's
// connections (on the second only acknowledgements, whole, may come first).
TEST(DataReceiver, StopTakesNoFurtherFrameAndClosesBothConnections) {
  for (const OneFeederForm& form : OneFeederForms()) {
    SCOPED_TRACE(form.label);
    ReceiverSession s(kRecordSpec, form.options);
    s.ConnectBoth();
    s.feeder.Send(1, Frame(Rec("k", 1, 1, "n")));
    ASSERT_TRUE(Eventually([&] { return s.Queued() == 1; }));
    s.stop.Raise();
    s.feeder.Send(1, Frame(Rec("late", 2, 2, "n")));
    EXPECT_TRUE(s.feeder.ReadUntilClosedByReceiver(1).has_value());
    const std::optional<Bytes> acks = s.feeder.ReadUntilClosedByReceiver(2);
    ASSERT_TRUE(acks.has_value());
    EXPECT_EQ(acks->size() % (kFrameLengthBytes + kFeedAckPayloadBytes), 0u);
    if (form.options.acks == suts_StgFeedAcks::kOff) {
      EXPECT_EQ(acks->size(), 0u);
    }
    EXPECT_EQ(s.Finish(ReceiverSession::Feed::kLeftOpen), "");
    EXPECT_EQ(s.end, kFeedStopped);
    EXPECT_EQ(s.Take(), std::vector<Stored>{Expect("k", 1, 1, "n")});
  }
}

// Frames sent in one burst, many more than one read turn takes, all come out in order, and a
// termination marker behind them ends the run at once: the frame after it is never taken.
TEST(DataReceiver, TerminationBehindALongBurstEndsTheRunInPlace) {
  constexpr long kFrames = 300;
  for (const OneFeederForm& form : OneFeederForms()) {
    SCOPED_TRACE(form.label);
    ReceiverSession s(kRecordSpec, form.options);
    s.ConnectBoth();
    Bytes burst;
    std::vector<Stored> expected;
    for (long i = 0; i < kFrames; ++i) {
      const std::string key = "key" + std::to_string(i % 5);
      burst = Cat({burst, Frame(Rec(key, i, i, "b"))});
      expected.push_back(Expect(key, i, i, "b"));
    }
    s.feeder.Send(1, Cat({burst, BE32(0), Frame(Rec("never", 1, 1, "n"))}));
    EXPECT_EQ(s.Finish(ReceiverSession::Feed::kLeftOpen), "Received Termination,aborting\n");
    EXPECT_EQ(s.end, kFeedTerminated);
    EXPECT_EQ(s.Take(), expected);
    EXPECT_EQ(s.Logged(), expected);
  }
}

TEST(DataReceiver, ListenSocketsCloseOnceTheFeederIsConnected) {
  ReceiverSession s;
  s.ConnectBoth();
  s.feeder.Send(1, Frame(Rec("k", 1, 1, "n")));
  ASSERT_TRUE(Eventually([&] { return s.Queued() == 1; }));
  for (unsigned short port : {s.port1, s.port2}) {
    const int another = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(another, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
    close(another);
  }
  EXPECT_EQ(s.Finish(), "");
}

// A frame that waits on the first connection is not read while the receiver waits for the second:
// stopped in that wait, the run has taken nothing. Every look is after the receiver's thread ended.
TEST(DataReceiver, FirstConnectionIsNotReadBeforeTheSecondIsAccepted) {
  ReceiverSession s;
  s.feeder.Connect(1, s.port1);
  s.feeder.Send(1, Frame(Rec("first", 1, 1, "n")));
  s.stop.Raise();
  EXPECT_EQ(s.Finish(ReceiverSession::Feed::kLeftOpen), "");
  EXPECT_EQ(s.end, kFeedStopped);
  EXPECT_EQ(s.Take(), std::vector<Stored>{});
  EXPECT_EQ(s.Logged(), std::vector<Stored>{});
}

TEST(DataReceiver, SecondConnectionIsAcceptedButNeverRead) {
  ReceiverSession s;
  s.feeder.Connect(1, s.port1);
  // Sent before the second connection exists: it is read once that one has been accepted.
  s.feeder.Send(1, Frame(Rec("first", 1, 1, "n")));
  s.feeder.Connect(2, s.port2);
  s.feeder.Send(2, Cat({Frame(Rec("ignored", 2, 2, "n")), BE32(0)}));  // not even a termination marker counts
  s.feeder.Send(1, Frame(Rec("second", 3, 3, "n")));
  EXPECT_EQ(s.Finish(), "");
  EXPECT_FALSE(s.terminated);
  EXPECT_EQ(s.Take(), (std::vector<Stored>{Expect("first", 1, 1, "n"), Expect("second", 3, 3, "n")}));
}

// The taker lags by more than the 1000 records kept in memory, so every batch starts with records read
// back from the files, while its confirmations remove files that the receiver's read-back is following.
TEST(DataReceiver, RecordsComeOutInOrderWhileConfirmationsRemoveTheirFiles) {
  constexpr long kFrames = 40, kPerFrame = 150, kTotal = kFrames * kPerFrame, kLag = 1200;
  ReceiverSession s;
  s.ConnectBoth();
  auto keyOf = [](long i) { return "key" + std::to_string(i % 7); };
  auto noteOf = [](long i) { return "note " + std::to_string(i); };
  std::vector<Stored> expected;
  for (long i = 0; i < kTotal; ++i) expected.push_back(Expect(keyOf(i), i, -i, noteOf(i)));
  std::atomic<bool> feedFailed{false};
  std::thread feed([&] {
    for (long f = 0; f < kFrames && !feedFailed; ++f) {
      Bytes content;
      for (long i = f * kPerFrame; i < (f + 1) * kPerFrame; ++i) {
        content = Cat({content, Rec(keyOf(i), i, -i, noteOf(i))});
      }
      s.feeder.Send(1, Frame(content));
      feedFailed = ::testing::Test::HasFatalFailure();
    }
  });
  std::vector<Stored> taken;
  std::vector<unsigned long> files;
  while (static_cast<long>(taken.size()) < kTotal && !feedFailed) {
    size_t before = taken.size();
    s.TakeBatchAndConfirm(std::min(kLag, kTotal - static_cast<long>(taken.size())), taken, files);
    if (taken.size() == before) sched_yield();  // fewer than the lag are waiting yet
  }
  feed.join();
  EXPECT_EQ(s.Finish(), "");
  EXPECT_EQ(taken, expected);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  EXPECT_GT(files.back(), 3u);
  // Every record was confirmed with the reference of its own file: every file was released.
  EXPECT_TRUE(s.Logged().empty());
}

TEST(DataReceiver, ValueIsTheTranslatedFieldsConcatenated) {
  struct Case {
    const char* spec;
    Bytes valueWire;  // the value fields on the wire
    Bytes valueStored;
    bool inlineValue;
  } cases[] = {
      {"t string64 key\n", {}, {}, true},  // a single field: every value is empty
      {"t string64 key int64 a int32 b\n", Cat({BE64(1), BE32(2)}), {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}, true},
      {"t string64 key int64 a int64 b int32 c\n",
       Cat({BE64(1), BE64(0x0102), BE32(3)}),
       {1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0},
       false},
      // One value field: the field itself is the value, inline or on the heap.
      {"t string64 key int64 a\n", BE64(0x0201), {1, 2, 0, 0, 0, 0, 0, 0}, true},
      {"t string64 key string64 note\n", WireString("a note longer than twelve bytes"),
       StoredString("a note longer than twelve bytes"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    ReceiverSession s(c.spec);
    s.ConnectBoth();
    s.feeder.Send(1, Frame(Cat({WireString("k1"), BE64(10), c.valueWire, WireString("k2"), BE64(11), c.valueWire})));
    EXPECT_EQ(s.Finish(), "");
    std::vector<Stored> expected = {{"k1", 10, c.valueStored}, {"k2", 11, c.valueStored}};
    EXPECT_EQ(s.Take(), expected);
    EXPECT_EQ(s.lastValueLength, static_cast<int32_t>(c.valueStored.size()));
    EXPECT_EQ(s.lastValueInline, c.inlineValue);
    EXPECT_EQ(s.Logged(), expected);
  }
}

TEST(DataReceiver, MalformedRecordsAreReportedAndNeverLogged) {
  const std::string pastEnd = "ERROR Data receiver: record runs past the end of its frame, last ";
  struct Case {
    const char* label;
    Bytes bad;             // follows a good record in the frame
    bool restOfFrameGoes;  // the good record after it in the same frame is kept
    std::string message;
  } cases[] = {
      {"negative time stamp", Rec("neg", -5, 1, "n"), true,
       "ERROR Data receiver: negative time stamp -5, record refused\n"},
      {"string without NUL", Cat({WireString("k"), BE64(4), BE64(1), BE32(3), {'a', 'b', 'c'}}), true,
       "ERROR Data receiver: field note is not a well-formed string64, record dropped\n"},
      {"key with an early NUL", Cat({BE32(3), {'a', 0, 'b'}, BE64(4), BE64(1), WireString("n")}), true,
       "ERROR Data receiver: field key is not a well-formed string64, record dropped\n"},
      {"empty string", Cat({WireString("k"), BE64(4), BE64(1), BE32(0)}), true,
       "ERROR Data receiver: field note is not a well-formed string64, record dropped\n"},
      {"negative string length", Cat({WireString("k"), BE64(4), BE64(1), BE32(0xFFFFFFF0), WireString("x")}), false,
       "ERROR Data receiver: negative length of field note, last 32 bytes of the frame dropped\n"},
      {"string length beyond the frame", Cat({WireString("k"), BE64(4), BE64(1), BE32(1000), WireString("x")}), false,
       pastEnd + "32 bytes dropped\n"},
      {"time stamp cut by the frame's end", Cat({WireString("k"), Bytes(5, 0)}), false, pastEnd + "11 bytes dropped\n"},
      {"value cut by the frame's end", Cat({WireString("cut"), BE64(2), BE64(2), BE32(5), {'n', 'o'}}), false,
       pastEnd + "30 bytes dropped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReceiverSession s;
    s.ConnectBoth();
    Bytes content = Cat({Rec("before", 1, 1, "n"), c.bad});
    if (c.restOfFrameGoes) content = Cat({content, Rec("after", 9, 9, "n")});
    s.feeder.Send(1, Frame(content));
    s.feeder.Send(1, Frame(Rec("next", 10, 10, "frame")));  // the connection stays open
    EXPECT_EQ(s.Finish(), c.message);
    std::vector<Stored> expected = {Expect("before", 1, 1, "n")};
    if (c.restOfFrameGoes) expected.push_back(Expect("after", 9, 9, "n"));
    expected.push_back(Expect("next", 10, 10, "frame"));
    EXPECT_EQ(s.Take(), expected);
    EXPECT_EQ(s.Logged(), expected);
  }
}

// Serve mode pairs a second connection only with a first from its address that waits: a second with
// no first is dropped at once, a first whose second does not come is closed after the pairing time,
// each with its line; a pair is read, and the receiver serves on until stopped.
TEST(DataReceiver, ServeModePairsByAddressAndClosesTheUnpaired) {
  suts_StgReceiverOptions options;
  options.feeders = suts_StgFeeders::kMany;
  options.pairingMs = 200;
  ReceiverSession s("t string64 key int64 n string64 note\n", options);
  Feeder lonelySecond;
  lonelySecond.Connect(2, s.port2);
  EXPECT_TRUE(lonelySecond.ClosedByReceiver(2));
  Feeder lonelyFirst;
  lonelyFirst.Connect(1, s.port1);
  EXPECT_TRUE(lonelyFirst.ClosedByReceiver(1));
  s.ConnectBoth();
  s.feeder.Send(1, Frame(Rec("k", 1, 1, "n")));
  ASSERT_TRUE(Eventually([&] { return s.Queued() == 1; }));
  s.stop.Raise();  // ends the run with the feeder still connected, and no line for its feed
  const std::string err = s.Finish(ReceiverSession::Feed::kLeftOpen);
  EXPECT_EQ(s.end, kFeedStopped);
  EXPECT_EQ(err,
            "TRcv: data connection 2 from 127.0.0.1 dropped: no data connection 1 from that address waits for it; "
            "connect DataListenPort1 first\n"
            "TRcv: data connection 1 from 127.0.0.1 closed: no data connection 2 from that address within 200 ms\n"
            "TRcv: Feed 1 from 127.0.0.1 started\n")
      << err;
  EXPECT_EQ(s.Take(), std::vector<Stored>{Expect("k", 1, 1, "n")});
}

}  // namespace
