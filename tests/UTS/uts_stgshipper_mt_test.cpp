// Tests of the shipper's passes against a loopback ship host, on a store built by hand and read concurrently:
// the bytes on the wire, which records a pass takes, key-group batching, confirmation after sending, stop;
// and, behind the fault-injecting platform seam, sends and thread starts that fail.
#include "uts_stgshipper.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"
#include "ship_host.h"
#include "staging_store.h"
#include "stderr_capture.h"
#include "utl_socket.h"
#include "utl_sys.h"
#include "uts_shipinvariants.h"
#include "uts_stgbucket.h"
#include "uts_stgkeyindex.h"
#include "uts_stgrecovery.h"
#include "uts_stgwindow.h"
#include "uts_wire.h"
#include "wire_bytes.h"

namespace {

constexpr uint64_t kWidth = 1000;  // bucket width of these tests, microseconds

// Decoding of the messages of the test spec: key int32; values int64 and string64.
struct Record {
  uint64_t time;
  int64_t number;
  std::string text;
  bool operator==(const Record& o) const { return time == o.time && number == o.number && text == o.text; }
};
struct KeyGroup {
  int32_t key;
  std::vector<Record> records;
};
struct Pass {
  std::vector<int32_t> announced;
  std::vector<std::vector<KeyGroup>> messages;  // one entry per records message
  bool terminated = false;
  // Every record of the pass by key, in message order.
  std::vector<Record> RecordsOf(int32_t key) const {
    std::vector<Record> out;
    for (const auto& m : messages) {
      for (const KeyGroup& g : m) {
        if (g.key == key) out.insert(out.end(), g.records.begin(), g.records.end());
      }
    }
    return out;
  }
};

class Reader {
 public:
  explicit Reader(const Bytes& frame) : b(frame), at(4) {}
  uint64_t Be(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b.at(at++);
    return v;
  }
  std::string Text() {
    const size_t n = Be(4);
    std::string s(reinterpret_cast<const char*>(&b.at(at)), n - 1);
    EXPECT_EQ(b.at(at + n - 1), 0) << "string without its NUL";
    at += n;
    return s;
  }
  bool Done() const { return at == b.size(); }

 private:
  const Bytes& b;
  size_t at;
};

Pass Decode(const std::vector<Bytes>& frames) {
  Pass pass;
  for (const Bytes& f : frames) {
    Reader r(f);
    const uint64_t type = r.Be(4);
    if (type == kShipKeysMessage) {
      EXPECT_TRUE(pass.messages.empty() && pass.announced.empty()) << "keys message not first";
      while (!r.Done()) pass.announced.push_back(static_cast<int32_t>(r.Be(4)));
    } else if (type == kShipRecordsMessage) {
      std::vector<KeyGroup> groups;
      while (!r.Done()) {
        KeyGroup g{static_cast<int32_t>(r.Be(4)), {}};
        for (uint64_t n = r.Be(8); n > 0; --n) {
          Record rec{};
          rec.time = r.Be(8);
          rec.number = static_cast<int64_t>(r.Be(8));
          rec.text = r.Text();
          g.records.push_back(rec);
        }
        groups.push_back(g);
      }
      pass.messages.push_back(groups);
    } else {
      EXPECT_EQ(type, kShipTerminationMessage);
      EXPECT_TRUE(r.Done());
      pass.terminated = true;
    }
  }
  return pass;
}

// ---------------------------------------------------------------------------------------------------
// The stored form of an int32 key, as the store keeps it.
Bytes Key(int32_t k) { return HostOrder(k); }

// Walks every entry of every set under its read lock, as the query thread does, until stopped.
class ConcurrentReader {
 public:
  explicit ConcurrentReader(std::vector<suts_StgBucketSet*> sets)
      : thread([this, sets] {
          while (!stop.load()) {
            for (suts_StgBucketSet* set : sets) {
              sutl_ReadLock hold(suts_StgSetLock(*set));
              for (const suts_StgBucket& bucket : set->buckets) {
                for (suts_StgBucketWalk w(bucket.head); !w.AtEnd(); w.Next()) {
                  seen += static_cast<unsigned long>(w.Entry().time) + w.Entry().value.length;
                }
              }
            }
          }
        }) {}
  ~ConcurrentReader() {
    stop.store(true);
    thread.join();
  }

 private:
  std::atomic<bool> stop{false};
  unsigned long seen = 0;
  std::thread thread;
};

// ---------------------------------------------------------------------------------------------------
int32_t kTypes[] = {kTypeInt32, kTypeInt64, kTypeString64};

// An ordinary pass leaves the current bucket alone; the final one at the stager's end ships it too.
enum class PassKind { kOrdinary, kFinal };

class ShipperTest : public ::testing::Test {
 protected:
  ShipperTest() : recovery(dir.Path().c_str()) {
    spec.numFields = 3;
    spec.fieldTypes = kTypes;
  }
  ~ShipperTest() override {
    if (shipper != nullptr) shipper->Stop();
    delete shipper;
    TerminateRecovery();
  }

  void TerminateRecovery() {
    if (!recoveryTerminated) recovery.Terminate();
    recoveryTerminated = true;
  }

  // A link to the fixture's ship host; a failure to connect fails the test.
  void ConnectLink(suts_StgShipLink& link) { ASSERT_TRUE(link.Connect("127.0.0.1", host.Port1(), host.Port2())); }
  void StartShipper(suts_StgShipLink& link) {
    shipper = new suts_StgShipper(recovery, spec, link, &linkLost, false, groups);
    EXPECT_TRUE(shipper->Start());
  }
  void StartShipper() {
    suts_StgShipLink link;
    ConnectLink(link);
    StartShipper(link);
  }

  // Logs a record and appends it to bucket k of key's set, as receiver and organizer would.
  void Put(int32_t key, uint64_t k, long time, int64_t number, const std::string& text) {
    sutl_RawBytefield keyField{};
    keyField.Allocate(sizeof key);
    memcpy(keyField.Data(), &key, sizeof key);
    sutl_RawBytefield value{};
    value.Allocate(static_cast<int32_t>(8 + text.size() + 1));
    memcpy(value.Data(), &number, 8);
    memcpy(value.Data() + 8, text.c_str(), text.size() + 1);
    void* ref = recovery.LogRecord(time, keyField, value);
    suts_StgBucketSet* set = store.Set(Key(key));
    sutl_WriteLock hold(suts_StgSetLock(*set));
    const int element = suts_StgWindowGeometry::ElementOf(k);
    suts_StgAppendEntry(set->buckets[element], store.occupancy.Storage().Element(element), ref, time, value);
  }

  void Retire(int32_t key, uint64_t k) {
    suts_StgBucketSet* set = store.Set(Key(key));
    sutl_WriteLock hold(suts_StgSetLock(*set));
    const int element = suts_StgWindowGeometry::ElementOf(k);
    suts_StgRetireBucket(*set, element, store.occupancy.Storage().Element(element));
  }

  // Starts a pass as the organizer's Ship does.
  void Request(uint64_t currentBucket, PassKind kind = PassKind::kOrdinary) {
    const suts_StgWindowGeometry geometry(static_cast<long>(kBucketsPerWindow * kWidth));
    shipper->WaitIdle();
    const suts_StgShipBounds bounds =
        geometry.ShipBounds(currentBucket, kind == PassKind::kFinal ? kShipFinal : kShipOrdinary);
    // Every set: the records these tests place bypass the occupancy, and a set with nothing ships nothing.
    shipOrdinals.clear();
    for (const suts_StgBucketSet* set : store.sets) shipOrdinals.push_back(set->ordinal);
    shipper->Request(&store.orgLock, &store.keyRefs, &store.keysSent, &shipOrdinals, bounds.timeBound, bounds.bucket);
  }
  Pass RunPass(uint64_t currentBucket, PassKind kind = PassKind::kOrdinary) {
    Request(currentBucket, kind);
    shipper->WaitIdle();
    return Decode(host.NextPass());
  }

  std::set<std::string> RecoveryFiles() const {
    std::set<std::string> names;
    DIR* d = opendir(dir.Path().c_str());
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == 'F') names.insert(e->d_name);
    }
    closedir(d);
    return names;
  }

  ScratchDir dir;
  suts_tsspec spec{};
  suts_StgRecovery recovery;
  StagingStore store;
  std::vector<uint32_t> shipOrdinals;                         // the ordinals of the last request
  suts_StgShipGroups groups = suts_StgShipGroups::kEveryKey;  // of the shipper StartShipper makes
  LoopbackShipHost host;
  sutl_StopNotice linkLost;  // raised by the shipper when its link is lost
  suts_StgShipper* shipper = nullptr;
  bool recoveryTerminated = false;
};

// ---------------------------------------------------------------------------------------------------
TEST_F(ShipperTest, PassWithoutKeysSendsEmptyKeysAndTerminationMessages) {
  StartShipper();
  Request(10);
  shipper->WaitIdle();
  EXPECT_EQ(host.NextFrame(), (Bytes{0, 0, 0, 4, 0, 0, 0, 1}));
  EXPECT_EQ(host.NextFrame(), (Bytes{0, 0, 0, 4, 0, 0, 0, 3}));
  EXPECT_TRUE(store.keysSent.AtEnd());
}

TEST_F(ShipperTest, KeyGroupIsByteExact) {
  store.AddKey(Key(7));
  Put(7, 8, 100 + 8 * kWidth, 5, "x");
  StartShipper();
  Request(10);
  shipper->WaitIdle();
  EXPECT_EQ(host.NextFrame(), Frame({0, 0, 0, 1, 0, 0, 0, 7}));
  EXPECT_EQ(host.NextFrame(), Frame({0, 0, 0, 2,                      // records message
                                     0, 0, 0, 7,                      // key 7
                                     0, 0, 0, 0, 0,   0, 0,    1,     // one record
                                     0, 0, 0, 0, 0,   0, 0x1F, 0xA4,  // time 8100
                                     0, 0, 0, 0, 0,   0, 0,    5,     // int64 5
                                     0, 0, 0, 2, 'x', 0}));           // string x
  EXPECT_EQ(host.NextFrame(), (Bytes{0, 0, 0, 4, 0, 0, 0, 3}));
}

TEST_F(ShipperTest, FirstPassAnnouncesEveryKeyAndTheNextNone) {
  for (int32_t k : {3, 1, 2}) store.AddKey(Key(k));
  StartShipper();
  Pass first = RunPass(10);
  EXPECT_EQ(first.announced, (std::vector<int32_t>{3, 1, 2}));
  ASSERT_EQ(first.messages.size(), 1u);
  ASSERT_EQ(first.messages[0].size(), 3u);
  for (const KeyGroup& g : first.messages[0]) EXPECT_TRUE(g.records.empty());
  EXPECT_TRUE(first.terminated);
  EXPECT_EQ(store.keysSent, store.keyRefs.Last());

  Pass second = RunPass(10);
  EXPECT_TRUE(second.announced.empty());
  ASSERT_EQ(second.messages.size(), 1u);
  EXPECT_EQ(second.messages[0].size(), 3u);
  EXPECT_EQ(store.keysSent, store.keyRefs.Last());
}

TEST_F(ShipperTest, RecordsMessagesHoldAtMostOneHundredKeyGroups) {
  struct Case {
    int32_t knownKeys;
    std::vector<size_t> groups;
  };
  const Case cases[] = {{100, {100}}, {101, {100, 1}}, {250, {100, 100, 50}}};
  StartShipper();
  int32_t known = 0;
  for (const Case& c : cases) {
    const int32_t firstNew = known;
    while (known < c.knownKeys) store.AddKey(Key(known++));
    ConcurrentReader reader(store.sets);
    Pass pass = RunPass(10);
    std::vector<int32_t> newKeys;
    for (int32_t k = firstNew; k < known; ++k) newKeys.push_back(k);
    EXPECT_EQ(pass.announced, newKeys) << c.knownKeys;
    std::vector<size_t> sizes;
    int32_t expectKey = 0;
    for (const auto& m : pass.messages) {
      sizes.push_back(m.size());
      for (const KeyGroup& g : m) EXPECT_EQ(g.key, expectKey++) << "key groups in first-seen order";
    }
    EXPECT_EQ(sizes, c.groups) << c.knownKeys;
  }
}

// Every announced key has a group by default; with kKeysWithRecords only the keys with records have
// one, in first-seen order, still at most one hundred to a message, and a pass with no record sends no
// records message. The records are the same either way.
struct KeyGroupsCase {
  const char* what;
  suts_StgShipGroups groups;
  int32_t withRecords;  // keys 0 ... withRecords - 1 of 250 get a record; -1: a few keys only
  std::vector<size_t> groupsPerMessage;
};
void PrintTo(const KeyGroupsCase& c, std::ostream* os) { *os << c.what; }
class ShipperKeyGroupsTest : public ShipperTest, public ::testing::WithParamInterface<KeyGroupsCase> {};

TEST_P(ShipperKeyGroupsTest, GroupsOfEveryKeyOrOfKeysWithRecordsOnly) {
  const KeyGroupsCase& c = GetParam();
  constexpr int32_t kKeys = 250;
  std::vector<int32_t> withRecords = {3, 120, 121, 249};
  if (c.withRecords >= 0) {
    withRecords.clear();
    for (int32_t k = 0; k < c.withRecords; ++k) withRecords.push_back(k);
  }
  for (int32_t k = 0; k < kKeys; ++k) store.AddKey(Key(k));
  for (int32_t k : withRecords) Put(k, 8, 8000 + k, k, "r");
  groups = c.groups;
  StartShipper();
  const Pass pass = RunPass(10);
  EXPECT_EQ(pass.announced.size(), static_cast<size_t>(kKeys));
  std::vector<size_t> sizes;
  int32_t previous = -1;
  for (const auto& m : pass.messages) {
    sizes.push_back(m.size());
    for (const KeyGroup& g : m) {
      EXPECT_GT(g.key, previous) << "key groups in first-seen order";
      previous = g.key;
      if (c.groups == suts_StgShipGroups::kKeysWithRecords) {
        EXPECT_FALSE(g.records.empty()) << g.key;
      }
    }
  }
  EXPECT_EQ(sizes, c.groupsPerMessage);
  for (int32_t k : withRecords) {
    EXPECT_EQ(pass.RecordsOf(k), (std::vector<Record>{{static_cast<uint64_t>(8000 + k), k, "r"}})) << k;
  }
  EXPECT_TRUE(pass.terminated);
  EXPECT_EQ(recovery.UnconfirmedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShipperKeyGroupsTest,
    ::testing::Values(KeyGroupsCase{"EveryKeyFewRecords", suts_StgShipGroups::kEveryKey, -1, {100, 100, 50}},
                      KeyGroupsCase{"EveryKeyNoRecord", suts_StgShipGroups::kEveryKey, 0, {100, 100, 50}},
                      KeyGroupsCase{"WithRecordsFew", suts_StgShipGroups::kKeysWithRecords, -1, {4}},
                      KeyGroupsCase{"WithRecordsAll", suts_StgShipGroups::kKeysWithRecords, 250, {100, 100, 50}},
                      KeyGroupsCase{"WithRecords101", suts_StgShipGroups::kKeysWithRecords, 101, {100, 1}},
                      KeyGroupsCase{"WithRecordsNone", suts_StgShipGroups::kKeysWithRecords, 0, {}}),
    [](const ::testing::TestParamInfo<KeyGroupsCase>& param) { return std::string(param.param.what); });

// The shipper visits only the sets of the request: a key whose set is not among them gets a group with
// N = 0 (its records wait for a request that names it), and a repeated set ships once.
TEST_F(ShipperTest, KeyOutsideTheRequestSetsHasAnEmptyGroup) {
  for (int32_t k : {1, 2}) store.AddKey(Key(k));
  Put(1, 8, 8001, 1, "one");
  Put(2, 8, 8002, 2, "two");
  StartShipper();
  shipper->WaitIdle();
  const suts_StgWindowGeometry geometry(static_cast<long>(kBucketsPerWindow * kWidth));
  const suts_StgShipBounds bounds = geometry.ShipBounds(10, kShipOrdinary);
  shipOrdinals = {store.Set(Key(2))->ordinal, store.Set(Key(2))->ordinal};
  shipper->Request(&store.orgLock, &store.keyRefs, &store.keysSent, &shipOrdinals, bounds.timeBound, bounds.bucket);
  shipper->WaitIdle();
  const Pass pass = Decode(host.NextPass());
  ASSERT_EQ(pass.messages.size(), 1u);
  ASSERT_EQ(pass.messages[0].size(), 2u);
  EXPECT_TRUE(pass.messages[0][0].records.empty());
  EXPECT_EQ(pass.messages[0][1].records, (std::vector<Record>{{8002, 2, "two"}}));
  EXPECT_EQ(RunPass(10).RecordsOf(1), (std::vector<Record>{{8001, 1, "one"}}));
}

TEST_F(ShipperTest, KeyAddedDuringThePassWaitsForTheNextPass) {
  for (int32_t k = 0; k < 150; ++k) store.AddKey(Key(k));
  Put(50, 8, 8000, 1, "a");
  StartShipper();
  // Hold key 50's set so that the pass stops inside the first records message.
  suts_StgBucketSet* held = store.Set(Key(50));
  {
    sutl_WriteLock hold(suts_StgSetLock(*held));
    Request(10);
    Pass keys = Decode({host.NextFrame()});
    EXPECT_EQ(keys.announced.size(), 150u);
    store.AddKey(Key(1000));
  }
  shipper->WaitIdle();
  Pass rest = Decode(host.NextPass());
  ASSERT_EQ(rest.messages.size(), 2u);
  EXPECT_EQ(rest.messages[0].size(), 100u);
  EXPECT_EQ(rest.messages[1].size(), 50u);
  EXPECT_TRUE(rest.RecordsOf(1000).empty());
  EXPECT_EQ(rest.RecordsOf(50).size(), 1u);
  for (const auto& m : rest.messages) {
    for (const KeyGroup& g : m) EXPECT_NE(g.key, 1000);
  }

  Pass next = RunPass(10);
  EXPECT_EQ(next.announced, (std::vector<int32_t>{1000}));
  ASSERT_EQ(next.messages.size(), 2u);
  EXPECT_EQ(next.messages[1].size(), 51u);
  EXPECT_EQ(next.messages[1].back().key, 1000);
}

TEST_F(ShipperTest, OrdinaryPassLeavesTheCurrentBucketAndTheFinalPassShipsIt) {
  store.AddKey(Key(1));
  // Buckets 8, 9 and the current bucket 10; two records share a time and leave in stored order.
  Put(1, 10, 10200, 10, "current");
  Put(1, 9, 9500, 1, "first");
  Put(1, 9, 9500, 2, "second");
  Put(1, 8, 8700, 3, "");
  Put(1, 9, 9100, 4, "b");
  StartShipper();
  ConcurrentReader reader(store.sets);
  Pass ordinary = RunPass(10);
  EXPECT_EQ(ordinary.RecordsOf(1),
            (std::vector<Record>{{8700, 3, ""}, {9100, 4, "b"}, {9500, 1, "first"}, {9500, 2, "second"}}));
  Pass final = RunPass(10, PassKind::kFinal);
  EXPECT_EQ(final.RecordsOf(1), (std::vector<Record>{{10200, 10, "current"}}));
  Pass after = RunPass(10, PassKind::kFinal);
  EXPECT_TRUE(after.RecordsOf(1).empty());
}

// Records stored in time order are collected newest first, already in reverse order: they must leave
// exactly as sorted ones do, equal times in stored order.
TEST_F(ShipperTest, GroupStoredInTimeOrderLeavesAsSorted) {
  store.AddKey(Key(1));
  Put(1, 8, 8100, 1, "a");
  Put(1, 8, 8500, 2, "b");
  Put(1, 9, 9500, 3, "first");
  Put(1, 9, 9500, 4, "second");
  Put(1, 9, 9600, 5, "c");
  StartShipper();
  EXPECT_EQ(
      RunPass(10).RecordsOf(1),
      (std::vector<Record>{{8100, 1, "a"}, {8500, 2, "b"}, {9500, 3, "first"}, {9500, 4, "second"}, {9600, 5, "c"}}));
}

TEST_F(ShipperTest, LateRecordsGoInTheNextPassOnly) {
  store.AddKey(Key(1));
  Put(1, 8, 8000, 1, "on time");
  StartShipper();
  ConcurrentReader reader(store.sets);
  EXPECT_EQ(RunPass(10).RecordsOf(1).size(), 1u);
  // A late record in the shipped bucket 8, and one older than every open bucket, which the organizer
  // files in the oldest open bucket, 6.
  Put(1, 8, 8300, 2, "late");
  Put(1, 6, 1200, 3, "very late");
  EXPECT_EQ(RunPass(10).RecordsOf(1), (std::vector<Record>{{1200, 3, "very late"}, {8300, 2, "late"}}));
  EXPECT_TRUE(RunPass(10).RecordsOf(1).empty());
}

TEST_F(ShipperTest, PendingSegmentsAreShippedAndFreedOnce) {
  store.AddKey(Key(1));
  const std::string heapText = "a value well above the inline bytes";
  for (long i = 0; i < 10; ++i) Put(1, 5, 5000 + i, i, heapText);
  StartShipper();
  ConcurrentReader reader(store.sets);
  EXPECT_EQ(RunPass(6).RecordsOf(1).size(), 10u);
  // Four more records in bucket 5 (its second chunk), then buckets 5 and 6 retire unshipped.
  for (long i = 10; i < 14; ++i) Put(1, 5, 5000 + i, i, heapText);
  for (long i = 0; i < 3; ++i) Put(1, 6, 6000 + i, 100 + i, "s");
  Retire(1, 5);
  Retire(1, 6);
  ASSERT_NE(store.Set(Key(1))->pending, nullptr);
  Pass pass = RunPass(11);
  std::vector<Record> want;
  for (long i = 10; i < 14; ++i) want.push_back({static_cast<uint64_t>(5000 + i), i, heapText});
  for (long i = 0; i < 3; ++i) want.push_back({static_cast<uint64_t>(6000 + i), 100 + i, "s"});
  EXPECT_EQ(pass.RecordsOf(1), want);
  EXPECT_EQ(store.Set(Key(1))->pending, nullptr);
  EXPECT_TRUE(RunPass(11).RecordsOf(1).empty());
}

TEST_F(ShipperTest, RequestBelowFiveShipsOnlyPendingSegments) {
  store.AddKey(Key(1));
  Put(1, 2, 2000, 1, "retired");
  Retire(1, 2);
  Put(1, 3, 3000, 2, "open");
  StartShipper();
  // currentBucket 5: a request for bucket 4 visits no bucket element.
  Pass pass = RunPass(5);
  EXPECT_EQ(pass.RecordsOf(1), (std::vector<Record>{{2000, 1, "retired"}}));
  EXPECT_EQ(store.Set(Key(1))->buckets[3].shipped, kNoChunk);
  EXPECT_EQ(RunPass(6).RecordsOf(1), (std::vector<Record>{{3000, 2, "open"}}));
}

TEST_F(ShipperTest, LiveShipHostReleasesTheRecoveryFiles) {
  store.AddKey(Key(1));
  store.AddKey(Key(2));
  const std::string big(3000, 'v');
  for (int i = 0; i < 40; ++i) Put(1 + i % 2, 5 + i % 4, static_cast<long>((5 + i % 4) * kWidth + i), i, big);
  ASSERT_GE(recovery.Snapshot().openFile, 3u) << "the records must fill closed files";
  StartShipper();
  Pass pass = RunPass(9);
  EXPECT_EQ(pass.RecordsOf(1).size() + pass.RecordsOf(2).size(), 40u);
  // Every closed file was confirmed and removed; the open file counts each record exactly once.
  ASSERT_EQ(recovery.Snapshot().files, 1);
  EXPECT_EQ(recovery.Snapshot().unconfirmed, 0u);
  EXPECT_EQ(RecoveryFiles(), (std::set<std::string>{"F" + std::to_string(recovery.Snapshot().openFile)}));
  shipper->Stop();
  TerminateRecovery();
  EXPECT_TRUE(RecoveryFiles().empty());
}

TEST(ShipLink, ShipHostThatIsDownIsReportedAndLeavesNothingOpen) {
  const PortLease unused(2);  // nothing listens on either
  struct Case {
    const char* label;
    int listening;  // how many of the two ports get a listener
    int failedPort;
  } cases[] = {{"first port down", 0, unused.Port(0)}, {"second port down", 1, unused.Port(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int listener =
        c.listening == 1 ? sutl_OpenListenSocket("127.0.0.1", static_cast<uint16_t>(unused.Port(0))) : -1;
    suts_StgShipLink link;
    StderrCapture capture;
    EXPECT_FALSE(
        link.Connect("127.0.0.1", static_cast<uint16_t>(unused.Port(0)), static_cast<uint16_t>(unused.Port(1))));
    const std::string err = capture.Take();
    EXPECT_NE(err.find("ERROR TCPClient connection failed! "), std::string::npos) << err;
    EXPECT_EQ(link.FailedPort(), c.failedPort);
    EXPECT_EQ(link.Error(), ECONNREFUSED);
    EXPECT_EQ(link.Sock1(), -1);
    EXPECT_EQ(link.Sock2(), -1);
    if (listener >= 0) close(listener);
  }
}

// A ship connection that can no longer be written: the first send of the pass fails.
TEST_F(ShipperTest, LostLinkEndsThePassConfirmsNothingAndLaterPassesSendNothing) {
  store.AddKey(Key(1));
  store.AddKey(Key(2));
  const std::string big(3000, 'v');
  for (int i = 0; i < 40; ++i) Put(1 + i % 2, 5 + i % 4, static_cast<long>((5 + i % 4) * kWidth + i), i, big);
  const std::set<std::string> before = RecoveryFiles();
  ASSERT_GE(before.size(), 3u);
  suts_StgShipLink link;
  ConnectLink(link);
  ASSERT_EQ(shutdown(link.Sock1(), SHUT_WR), 0);
  StartShipper(link);
  for (const char* expected : {"TShp: ship link lost, pass ended\n", "TShp: ship link lost, pass skipped\n"}) {
    SCOPED_TRACE(expected);
    StderrCapture capture;
    Request(9);
    shipper->WaitIdle();
    const std::string err = capture.Take();
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_TRUE(shipper->LinkLost());
    EXPECT_TRUE(linkLost.IsRaised());
    EXPECT_EQ(RecoveryFiles(), before);
    EXPECT_EQ(recovery.UnconfirmedCount(), 40u);
  }
}

// A pass that is still running when Stop comes is finished first: the whole pass reaches the ship host,
// then the thread ends and both connections close.
TEST_F(ShipperTest, StopWaitsForThePassUnderWay) {
  store.AddKey(Key(1));
  Put(1, 8, 8000, 1, "a");
  StartShipper();
  StderrCapture capture;
  std::thread stopper;
  {
    sutl_WriteLock hold(suts_StgSetLock(*store.Set(Key(1))));  // the pass stops at key 1's group
    Request(10);
    EXPECT_EQ(Decode({host.NextFrame()}).announced, (std::vector<int32_t>{1}));
    stopper = std::thread([this] { shipper->Stop(); });
  }
  stopper.join();
  const std::string err = capture.Take();
  EXPECT_NE(err.find("TShp: termination sent\n TShp: Terminating..\n"), std::string::npos) << err;
  Pass rest = Decode(host.NextPass());
  EXPECT_TRUE(rest.terminated);
  EXPECT_EQ(rest.RecordsOf(1), (std::vector<Record>{{8000, 1, "a"}}));
  EXPECT_TRUE(host.WaitBothClosed());
  EXPECT_EQ(recovery.UnconfirmedCount(), 0u);
}

TEST_F(ShipperTest, StoppingAnIdleShipperEndsTheThreadAndClosesBothConnections) {
  StderrCapture capture;
  StartShipper();
  shipper->Stop();
  EXPECT_EQ(capture.Take(), " TShp: Terminating..\n");
  EXPECT_TRUE(host.WaitBothClosed());
  // The descriptors of the closed ship sockets are free again; a second stop must not close them.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  shipper->Stop();
  EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
  EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
  close(fds[0]);
  close(fds[1]);
}

// A request while the last pass still runs breaks the state machine: an internal error where the
// shipper's invariants are checked. The request is made in a child, forked while the pass is held at a
// key group, long after the shipper thread let go of the state's mutex.
TEST_F(ShipperTest, RequestWhileAPassRunsIsAnInternalError) {
  if (!kShipCheckInvariants) GTEST_SKIP() << "the shipper's invariants are checked only in debug and sanitizer builds";
  store.AddKey(Key(1));
  StartShipper();
  {
    sutl_WriteLock hold(suts_StgSetLock(*store.Set(Key(1))));
    Request(10);
    EXPECT_EQ(Decode({host.NextFrame()}).announced, (std::vector<int32_t>{1}));
    EXPECT_EXIT(shipper->Request(&store.orgLock, &store.keyRefs, &store.keysSent, &shipOrdinals, 10 * kWidth, 9),
                ::testing::KilledBySignal(SIGINT),
                ::testing::HasSubstr("the shipper's state took a step its state machine does not have"));
  }
  shipper->WaitIdle();
  EXPECT_TRUE(Decode(host.NextPass()).terminated);
}

// ---------------------------------------------------------------------------------------------------
// The shipper behind the fault-injecting platform seam, installed for the test's whole length: the
// shipper is stopped before the seam is removed.
class ShipperFaultTest : public ShipperTest {
 protected:
  ShipperFaultTest() { sutl_InstallSys(&faults); }
  ~ShipperFaultTest() override {
    if (shipper != nullptr) shipper->Stop();
    sutl_InstallSys(nullptr);
  }

  sutl_FaultySys faults;
};

// The second records message of a pass cannot be sent: the keys message and the first records message
// arrive and their records are confirmed; the records of the lost message and of every later one stay
// in the recovery files, nothing more is sent, and the pass is not reported as terminated.
TEST_F(ShipperFaultTest, SendFailingInThePassLosesTheLinkAndConfirmsNothingAfterIt) {
  constexpr int32_t kKeys = 250;  // three records messages: 100, 100 and 50 key groups
  for (int32_t k = 0; k < kKeys; ++k) {
    store.AddKey(Key(k));
    Put(k, 8, 8000 + k, k, "r");
  }
  StartShipper();
  StderrCapture capture;
  {
    // Held, the pass stops inside the second records message, after the first one was sent.
    sutl_WriteLock hold(suts_StgSetLock(*store.Set(Key(150))));
    Request(10);
    EXPECT_EQ(Decode({host.NextFrame()}).announced.size(), static_cast<size_t>(kKeys));
    Pass first = Decode({host.NextFrame()});
    ASSERT_EQ(first.messages.size(), 1u);
    EXPECT_EQ(first.messages[0].size(), 100u);
    faults.Arm(sutl_SysCall::kSend, 1, EPIPE);  // the next send: the second message's first
  }
  shipper->WaitIdle();
  const std::string err = capture.Take();
  EXPECT_EQ(faults.Failed(sutl_SysCall::kSend), 1);
  EXPECT_NE(err.find("TShp: records message lost, 100 records stay unconfirmed\nTShp: ship link lost, pass ended\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("termination sent"), std::string::npos) << err;
  EXPECT_EQ(err.find("Ship done"), std::string::npos) << err;
  EXPECT_TRUE(shipper->LinkLost());
  EXPECT_TRUE(linkLost.IsRaised());
  EXPECT_EQ(recovery.UnconfirmedCount(), static_cast<unsigned long>(kKeys - 100));

  // A later pass sends nothing either.
  Request(10);
  shipper->WaitIdle();
  shipper->Stop();
  host.Join(ShipLink::kMade);
  EXPECT_TRUE(host.TakeFrames().empty());
  EXPECT_EQ(recovery.UnconfirmedCount(), static_cast<unsigned long>(kKeys - 100));
}

// Every message of a pass, records messages of many kilobytes among them, goes to the kernel in one send
// with its length, not as a length and pieces of 4096 bytes.
TEST_F(ShipperFaultTest, EachMessageOfAPassGoesOutInOneSend) {
  constexpr int32_t kKeys = 250;  // keys, three records messages, termination
  const std::string text(200, 't');
  for (int32_t k = 0; k < kKeys; ++k) {
    store.AddKey(Key(k));
    Put(k, 8, 8000 + k, k, text);
  }
  StartShipper();
  StderrCapture capture;
  Request(10);
  shipper->WaitIdle();
  std::vector<ShipFrame> frames = host.NextPass();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_GT(frames[1].size(), 4u * 4096) << "a records message spans several pieces of 4096";
  EXPECT_EQ(faults.Calls(sutl_SysCall::kSend), 5);
  EXPECT_EQ(Decode(frames).messages.size(), 3u);
}

// The termination message of a pass cannot be sent: the link is lost and the pass ends without the
// line that says the termination was sent.
TEST_F(ShipperFaultTest, TerminationThatCannotBeSentIsNotReportedSent) {
  StartShipper();
  {
    StderrCapture capture;
    RunPass(10);
    EXPECT_NE(capture.Take().find("TShp: Ship done 9 : utime "), std::string::npos);
  }
  // A pass of an empty store sends two messages of one type word each, so with the same number of
  // sends: the next pass's termination message starts at send sendsPerPass / 2 + 1.
  const long sendsPerPass = faults.Calls(sutl_SysCall::kSend);
  ASSERT_EQ(sendsPerPass % 2, 0);
  faults.Arm(sutl_SysCall::kSend, sendsPerPass / 2 + 1, EPIPE);
  StderrCapture capture;
  Request(10);
  shipper->WaitIdle();
  const std::string err = capture.Take();
  EXPECT_EQ(faults.Failed(sutl_SysCall::kSend), 1);
  EXPECT_NE(err.find("TShp: Ship done 9 : utime "), std::string::npos) << err;
  EXPECT_NE(err.find("TShp: ship link lost, pass ended\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("termination sent"), std::string::npos) << err;
  EXPECT_TRUE(shipper->LinkLost());
  EXPECT_TRUE(linkLost.IsRaised());
  EXPECT_EQ(host.NextFrame(), (Bytes{0, 0, 0, 4, 0, 0, 0, 1}));  // the keys message only
  shipper->Stop();
  host.Join(ShipLink::kMade);
  EXPECT_TRUE(host.TakeFrames().empty());
}

// A thread of the shipper that cannot start: Start says so, leaves nothing running, and Stop (twice)
// and destruction still close both connections.
TEST_F(ShipperFaultTest, ThreadThatCannotStartFailsTheStartAndLeavesAShipperThatStops) {
  struct Case {
    const char* what;
    bool shipAcks;
    long failingStart;   // which thread start fails: the reader starts first
    const char* thread;  // as the report names it
  } cases[] = {
      {"the shipper thread", false, 1, "shipper"},
      {"the acknowledgement reader", true, 1, "ship acknowledgement reader"},
      {"the shipper thread after the acknowledgement reader", true, 2, "shipper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackShipHost caseHost;
    suts_StgShipLink link;
    ASSERT_TRUE(link.Connect("127.0.0.1", caseHost.Port1(), caseHost.Port2()));
    faults.Arm(sutl_SysCall::kThreadStart, c.failingStart, EAGAIN);
    auto caseShipper = std::make_unique<suts_StgShipper>(recovery, spec, link, &linkLost, c.shipAcks);
    StderrCapture capture;
    EXPECT_FALSE(caseShipper->Start());
    const std::string err = capture.Take();
    EXPECT_EQ(err, std::string("TMain: Cannot start: the ") + c.thread +
                       " thread cannot be started (Resource temporarily unavailable); free what the system lacks "
                       "(threads, memory), then run the same command again\n");
    EXPECT_EQ(faults.Calls(sutl_SysCall::kThreadStart), c.failingStart);
    caseShipper->Stop();
    caseShipper->Stop();
    EXPECT_TRUE(caseHost.WaitBothClosed());
    caseShipper.reset();
    caseHost.Join(ShipLink::kMade);
    EXPECT_TRUE(caseHost.TakeFrames().empty());
    EXPECT_FALSE(linkLost.IsRaised());
  }
}

}  // namespace
