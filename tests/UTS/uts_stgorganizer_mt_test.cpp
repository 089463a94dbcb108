// Tests of the whole organizer with a real recovery writer, transfer queue and shipper on a loopback ship
// host: drains, key filing, advances and ship requests, termination, restarts from a key file, aborts.
#include "uts_stgorganizer.h"

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "peer_ship.h"
#include "recovery_bytes.h"
#include "scratch_dir.h"
#include "ship_host.h"
#include "stderr_capture.h"
#include "uts_stgrecovery.h"
#include "uts_stgshipper.h"
#include "uts_wire.h"
#include "wait_clock.h"

namespace {

constexpr long kWindow400us = 400;     // buckets of 100 us
constexpr long kWindow60s = 60000000;  // buckets of 15 s
constexpr double kWaitSeconds = 120;
const char* const kLongKey = "a series key longer than twelve bytes";

// Key field string64, one int64 value field.
const suts_tsspec& Spec() {
  static int32_t types[] = {kTypeString64, kTypeInt64};
  static suts_tsspec spec{nullptr, 2, types, nullptr};
  return spec;
}

struct Record {
  std::string key;
  long time;
  int64_t value;
};

sutl_RawBytefield StoredKey(const std::string& text) {
  sutl_RawBytefield key;
  key.Allocate(static_cast<int32_t>(text.size() + 1));
  memcpy(key.Data(), text.c_str(), text.size() + 1);
  return key;
}

std::string CsvLine(const Record& r) { return r.key + "," + std::to_string(r.time) + "," + std::to_string(r.value); }

// Waits (yielding between looks, bounded by kWaitSeconds) until condition() holds; returns whether it did.
template <class Condition>
bool WaitUntil(Condition condition) {
  return ::WaitUntil(condition, kWaitSeconds, 0);
}

// One ship pass as the host decoded it.
struct ShipPass {
  long keys = 0;                     // keys announced in its keys message
  long keyGroups = 0;                // key groups of its records messages
  std::vector<std::string> records;  // "key,time,value" in arrival order
};

// The ship passes in the frames a ship host kept, decoded with the test spec; the first decoding failure,
// if any, in failure.
std::vector<ShipPass> DecodePasses(const std::vector<ShipFrame>& frames, std::string& failure) {
  std::vector<ShipPass> passes;
  ShipPass pass;
  for (const ShipFrame& frame : frames) {
    std::string csv;
    std::string error;
    PeerShipMessage message;
    if (!PeerDecodeShipMessage(frame.data() + 4, frame.size() - 4, Spec(), &csv, message, error)) {
      if (failure.empty()) failure = error;
      continue;
    }
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) pass.records.push_back(line);
    if (message.type == kShipKeysMessage) pass.keys = message.keys;
    if (message.type == kShipRecordsMessage) pass.keyGroups += message.keyGroups;
    if (message.type == kShipTerminationMessage) {
      passes.push_back(pass);
      pass = ShipPass();
    }
  }
  return passes;
}

// Whether the rig makes the organizer at once, or the test does later through Build.
enum class OrganizerStart { kAtOnce, kByTheTest };
// Whether standard error is captured from the rig's construction until Finish; death tests keep the
// real one, to which their child must write its report.
enum class RigStderr { kCaptured, kReal };

// The stager's three components on a scratch recovery directory, fed as the receiver feeds them.
class OrganizerRig {
 public:
  explicit OrganizerRig(long windowMicros, const char* recoverFrom = nullptr,
                        OrganizerStart start = OrganizerStart::kAtOnce, RigStderr err = RigStderr::kCaptured,
                        suts_StgShipGroups groups = suts_StgShipGroups::kEveryKey)
      : dir(scratch.MakeSubdir("run")) {
    if (err == RigStderr::kCaptured) stderrCapture.emplace();
    recovery = std::make_unique<suts_StgRecovery>(dir.c_str());
    suts_StgShipLink link;
    shipLinked = link.Connect("127.0.0.1", host.Port1(), host.Port2());
    shipper = std::make_unique<suts_StgShipper>(*recovery, Spec(), link, nullptr, false, groups);
    EXPECT_TRUE(shipper->Start());
    if (start == OrganizerStart::kAtOnce) Build(windowMicros, recoverFrom);
  }
  ~OrganizerRig() {
    if (!finished) Finish();
  }

  void Build(long windowMicros, const char* recoverFrom) {
    organizer =
        std::make_unique<suts_StgOrganizer>(*recovery, *shipper, Spec(), windowMicros, dir.c_str(), recoverFrom);
    EXPECT_TRUE(organizer->Start());
  }

  // Logs every record and adds it to the transfer queue, all in one hold of orgMutex.
  void Feed(const std::vector<Record>& records) {
    std::vector<suts_StgROTransfer::Logged> logged;
    for (const Record& r : records) {
      sutl_RawBytefield key = StoredKey(r.key);
      sutl_RawBytefield value;
      value.Allocate(sizeof r.value);
      memcpy(value.Data(), &r.value, sizeof r.value);
      logged.push_back(suts_StgROTransfer::JustLogged(*recovery->LogRecord(r.time, key, value), r.time, key, value));
    }
    organizer->HandOff().EnqueueBatch(logged.data(), static_cast<long>(logged.size()));
  }

  // The orderly end as the stager does it; returns everything written to standard error.
  std::string Finish() {
    finished = true;
    if (organizer) organizer->Terminate();
    shipper->Stop();
    recovery->Terminate();
    host.Join(shipLinked ? ShipLink::kMade : ShipLink::kNotMade);
    std::string failure;
    passes = DecodePasses(host.TakeFrames(), failure);
    EXPECT_EQ(failure, "");
    return stderrCapture ? stderrCapture->Take() : std::string();
  }

  // The tree node of a key, looked up as the query thread does.
  suts_StgKeyNode* FindKey(const std::string& text) {
    sutl_RawBytefield key = StoredKey(text);
    suts_StgKeyNode* node = nullptr;
    {
      sutl_ReadLock hold(organizer->Lock());
      node = organizer->KeyIndex().Find(key);
    }
    key.Free();
    return node;
  }

  long Queued() { return organizer->HandOff().Queued(); }

  // The names in the recovery directory other than "." and "..".
  std::set<std::string> DirectoryNames() const {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
      }
      closedir(d);
    }
    return names;
  }

  // Every record of every ship pass, in arrival order; read after Finish.
  std::vector<std::string> AllRecords() const {
    std::vector<std::string> all;
    for (const ShipPass& pass : passes) all.insert(all.end(), pass.records.begin(), pass.records.end());
    return all;
  }

  std::vector<ShipPass> passes;  // complete ship passes, decoded by Finish

  ScratchDir scratch;
  std::string dir;
  LoopbackShipHost host;
  std::unique_ptr<suts_StgRecovery> recovery;
  std::unique_ptr<suts_StgShipper> shipper;
  std::unique_ptr<suts_StgOrganizer> organizer;
  std::optional<StderrCapture> stderrCapture;
  bool shipLinked = false;  // both ship connections were made
  bool finished = false;
};

// The "delta" figures of the "TOrg: Total recs absorbed" lines, in order.
std::vector<long> AbsorbedDeltas(const std::string& err) {
  std::vector<long> deltas;
  const std::string head = "TOrg: Total recs absorbed ";
  for (size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
    long absorbed = 0;
    long delta = 0;
    EXPECT_EQ(sscanf(err.c_str() + at, "TOrg: Total recs absorbed %ld delta %ld ", &absorbed, &delta), 2);
    deltas.push_back(delta);
  }
  return deltas;
}

// Records of three keys (one with heap bytes), times 10 us apart, so that the window moves on and ship
// passes run while the records are being placed.
std::vector<Record> ManyRecords(long count) {
  const char* keys[] = {"alpha", kLongKey, "b"};
  std::vector<Record> records;
  for (long i = 0; i < count; ++i) records.push_back({keys[i % 3], i * 10, i});
  return records;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> CsvLines(const std::vector<Record>& records) {
  std::vector<std::string> lines;
  for (const Record& r : records) lines.push_back(CsvLine(r));
  return lines;
}

class StgOrganizerTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StgOrganizerTest, IdleOrganizerTerminatesAfterOneFinalPass) {
  OrganizerRig rig(kWindow400us);
  std::string err = rig.Finish();
  EXPECT_NE(err.find("TMain: TQ termination 1\n"), std::string::npos) << err;
  size_t shipping = err.find("TOrg -> Termination received, shipping everything.\n");
  size_t gathered = err.find("TMain Gathered TOrg\n");
  EXPECT_NE(shipping, std::string::npos);
  EXPECT_NE(gathered, std::string::npos);
  EXPECT_LT(shipping, gathered);
  EXPECT_EQ(err.find("TOrg: Total recs absorbed"), std::string::npos);
  EXPECT_EQ(rig.organizer->State(), kOrganizerTerminated);
  ASSERT_EQ(rig.passes.size(), 1u);
  EXPECT_EQ(rig.passes[0].keys, 0);
  EXPECT_TRUE(rig.passes[0].records.empty());
  EXPECT_EQ(rig.DirectoryNames(), std::set<std::string>{"KeyFile"});
}

// Records queued faster than the organizer takes them are taken in drains of at most 1000 (most of
// them read back from the recovery files), each placed and shipped exactly once.
TEST_F(StgOrganizerTest, QueuedRecordsAreDrainedInThousandsAndAllShipped) {
  struct Case {
    long count;
    std::vector<long> deltas;
  };
  for (const Case& c : {Case{2500, {1000, 1000, 500}}, Case{5000, {1000, 1000, 1000, 1000, 1000}}}) {
    std::vector<Record> records = ManyRecords(c.count);
    OrganizerRig rig(kWindow400us);
    rig.Feed(records);
    std::string err = rig.Finish();
    EXPECT_EQ(AbsorbedDeltas(err), c.deltas) << c.count;
    EXPECT_EQ(Sorted(rig.AllRecords()), Sorted(CsvLines(records))) << c.count;
    ASSERT_GT(rig.passes.size(), 2u);
    EXPECT_EQ(rig.passes[0].keys, 3);
    sutl_ReadLock hold(rig.organizer->Lock());
    EXPECT_EQ(rig.organizer->KeyRefs().Size(), 3);
    // Every record was confirmed, so every recovery file is gone.
    EXPECT_EQ(rig.DirectoryNames(), std::set<std::string>{"KeyFile"});
  }
}

// Many keys get a record in the first bucket and then one key alone moves the window on: by default
// every pass has a group for each known key, and with kKeysWithRecords only the keys with records in
// the pass have one (the advances and passes visit only the sets that hold something). Each record is
// shipped exactly once either way.
TEST_F(StgOrganizerTest, PassesCarryGroupsOfEveryKeyOrOfKeysWithRecords) {
  constexpr long kKeys = 2000;
  std::vector<Record> records;
  for (long i = 0; i < kKeys; ++i) records.push_back({"key" + std::to_string(i), i % 100, i});
  for (long t = 100; t <= 3000; t += 10) records.push_back({"key7", t, t});
  for (suts_StgShipGroups groups : {suts_StgShipGroups::kEveryKey, suts_StgShipGroups::kKeysWithRecords}) {
    const bool sparse = groups == suts_StgShipGroups::kKeysWithRecords;
    OrganizerRig rig(kWindow400us, nullptr, OrganizerStart::kAtOnce, RigStderr::kCaptured, groups);
    rig.Feed(records);
    rig.Finish();
    EXPECT_EQ(Sorted(rig.AllRecords()), Sorted(CsvLines(records))) << sparse;
    ASSERT_GT(rig.passes.size(), 2u) << sparse;
    long known = 0;
    for (const ShipPass& pass : rig.passes) {
      known += pass.keys;
      const long shipped = static_cast<long>(pass.records.size());
      if (sparse) {
        EXPECT_LE(pass.keyGroups, shipped) << "a group without records";
        EXPECT_GE(pass.keyGroups, shipped > 0 ? 1 : 0);
      } else {
        EXPECT_EQ(pass.keyGroups, known);
      }
    }
    EXPECT_EQ(known, kKeys) << sparse;
    EXPECT_EQ(rig.DirectoryNames(), std::set<std::string>{"KeyFile"}) << sparse;
  }
}

// A key's record is in the key file before any record of the key is shipped, so a crash after a pass
// was confirmed still leaves every key to announce again: each pass is checked against the key file as
// it arrives at the host. Every record has a new key, and the window moves on every ten records, so
// the batches of 1000 new keys ship in their middle.
TEST_F(StgOrganizerTest, EveryKeyShippedIsInTheKeyFileWhenItsPassArrives) {
  constexpr long kCount = 3000;
  constexpr size_t kChecked = kCount / 2;  // records surely shipped by ordinary passes
  std::vector<Record> records;
  for (long i = 0; i < kCount; ++i) {
    char key[16];
    snprintf(key, sizeof key, "key%05ld", i);
    records.push_back({key, i * 10, i});
  }
  OrganizerRig rig(kWindow400us);
  rig.Feed(records);
  size_t shipped = 0;
  while (shipped < kChecked) {
    std::vector<ShipFrame> frames = rig.host.NextPass();
    const std::string keyFile = ReadFileText(rig.dir + "/KeyFile");
    ASSERT_FALSE(frames.empty());
    std::string failure;
    std::vector<ShipPass> passes = DecodePasses(frames, failure);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(passes.size(), 1u);
    for (const std::string& line : passes[0].records) {
      const std::string key = line.substr(0, line.find(','));
      ASSERT_NE(keyFile.find(KeyRecord(key)), std::string::npos) << key << " shipped before its key record";
    }
    shipped += passes[0].records.size();
  }
  rig.Finish();
  std::string all;
  for (const Record& r : records) all += KeyRecord(r.key);
  EXPECT_EQ(ReadFileText(rig.dir + "/KeyFile"), all);
}

TEST_F(StgOrganizerTest, TwoRecordsOfOneNewKeyFileTheKeyOnce) {
  OrganizerRig rig(kWindow400us);
  std::vector<Record> records = {{kLongKey, 510, 1}, {kLongKey, 520, 2}};
  rig.Feed(records);
  rig.Finish();
  suts_StgOrganizer& org = *rig.organizer;
  sutl_ReadLock hold(org.Lock());
  EXPECT_EQ(org.KeyRefs().Size(), 1);
  suts_StgKeyNode* node = org.KeyIndex().First();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(org.KeyIndex().Next(node), nullptr);
  EXPECT_EQ(suts_StgKeyRefList::ValueOf(org.KeyRefs().First()).node, node);
  EXPECT_EQ(ReadFileText(rig.dir + "/KeyFile"), KeyRecord(kLongKey));
  EXPECT_EQ(Sorted(rig.AllRecords()), Sorted(CsvLines(records)));
}

// Records of a known key are placed while another thread read-holds orgLock: the organizer never asks
// for it then (were it to, the placement would wait for the reader and the wait would time out).
TEST_F(StgOrganizerTest, KnownKeysArePlacedWithoutTakingOrgLock) {
  OrganizerRig rig(kWindow400us);
  rig.Feed({{"k", 500, 1}});
  suts_StgKeyNode* node = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (node = rig.FindKey("k")) != nullptr; }));
  suts_StgBucketSet* set = node->value;
  bool placed = false;
  {
    sutl_ReadLock hold(rig.organizer->Lock());
    rig.Feed({{"k", 510, 2}, {"k", 520, 3}});
    placed = WaitUntil([&] {
      sutl_ReadLock setHold(suts_StgSetLock(*set));
      long entries = 0;
      for (suts_StgBucketWalk walk(set->buckets[0].head); !walk.AtEnd(); walk.Next()) ++entries;
      return entries == 3;
    });
  }
  EXPECT_TRUE(placed);
  rig.Finish();
  EXPECT_EQ(rig.AllRecords(), (std::vector<std::string>{"k,500,1", "k,510,2", "k,520,3"}));
}

// The organizer is held in filing a new key (a reader holds orgLock) while two more records and the
// termination entry are queued: they are taken in one drain, the records placed, the entry uncounted,
// and the final pass ships every record.
TEST_F(StgOrganizerTest, TerminationInTheMiddleOfADrain) {
  OrganizerRig rig(kWindow400us);
  std::vector<Record> records = {{"A", 500, 0}, {"B", 501, 1}, {"B", 502, 2}, {"B", 503, 3}};
  rig.Feed({records[0]});
  ASSERT_TRUE(WaitUntil([&] { return rig.FindKey("A") != nullptr; }));

  std::promise<void> holding;
  // Holds orgLock until the termination entry is queued, so the organizer cannot file key B meanwhile.
  std::thread reader([&] {
    sutl_ReadLock hold(rig.organizer->Lock());
    holding.set_value();
    WaitUntil([&] { return rig.organizer->State() == kOrganizerTerminating; });
  });
  holding.get_future().wait();
  rig.Feed({records[1]});
  ASSERT_TRUE(WaitUntil([&] { return rig.Queued() == 0; }));  // taken; filing its key now waits
  rig.Feed({records[2], records[3]});
  std::string err = rig.Finish();
  reader.join();
  EXPECT_NE(err.find("TMain: TQ termination 3\n"), std::string::npos) << err;
  EXPECT_EQ(AbsorbedDeltas(err), (std::vector<long>{1, 1, 2}));
  EXPECT_EQ(err.find("absorbed 5"), std::string::npos);
  ASSERT_EQ(rig.passes.size(), 1u);
  EXPECT_EQ(rig.passes[0].records, CsvLines(records));
}

// One bucket at a time, a ship request goes out on every second advance; a jump of many buckets asks
// at once. An ordinary pass leaves the newest bucket open; the final pass ships it.
TEST_F(StgOrganizerTest, ShipRequestsFollowWindowAdvances) {
  struct Case {
    const char* what;
    std::vector<long> times;
    std::vector<std::vector<long>> passes;  // record times shipped by each pass
  };
  std::vector<Case> cases = {
      {"single advances", {500, 600, 700, 800}, {{500}, {600, 700}, {800}}},
      {"one advance", {500}, {{500}}},
      {"a jump", {100000}, {{}, {100000}}},
  };
  for (const Case& c : cases) {
    OrganizerRig rig(kWindow400us);
    std::vector<Record> records;
    for (long t : c.times) records.push_back({"k", t, t});
    rig.Feed(records);
    rig.Finish();
    ASSERT_EQ(rig.passes.size(), c.passes.size()) << c.what;
    for (size_t p = 0; p < c.passes.size(); ++p) {
      std::vector<std::string> expected;
      for (long t : c.passes[p]) expected.push_back(CsvLine({"k", t, t}));
      EXPECT_EQ(rig.passes[p].records, expected) << c.what << ", pass " << p;
    }
  }
}

TEST_F(StgOrganizerTest, RequestBoundsAtBucket1000) {
  OrganizerRig rig(kWindow60s);
  rig.Feed({{"k", 15000000000L, 1}});
  std::string err = rig.Finish();
  size_t ordinary = err.find("TShp: Ship done 999 : utime ");
  size_t final = err.find("TShp: Ship done 1000 : utime ");
  EXPECT_NE(ordinary, std::string::npos) << err;
  EXPECT_NE(final, std::string::npos) << err;
  EXPECT_LT(ordinary, final);
  EXPECT_NE(err.find("TOrg: Advanced buckets from 4 to 1000 : utime "), std::string::npos) << err;
  EXPECT_EQ(rig.shipper->TEST_LastRequest().timeBound, 15015000000u);
  EXPECT_EQ(rig.shipper->TEST_LastRequest().bucket, 1000u);
  ASSERT_EQ(rig.passes.size(), 2u);
  EXPECT_TRUE(rig.passes[0].records.empty());  // the record starts the bound: left open
  EXPECT_EQ(rig.passes[1].records, std::vector<std::string>{"k,15000000000,1"});
}

// A restarted organizer files the old key file's keys first, copies them, and announces them all.
TEST_F(StgOrganizerTest, RestartLoadsOldKeyFileAndAnnouncesItsKeys) {
  ScratchDir old;
  std::vector<std::string> keys = {"b", "a", kLongKey};
  std::string oldFile;
  for (const std::string& k : keys) oldFile += KeyRecord(k);
  old.WriteFile("KeyFile", oldFile);
  OrganizerRig rig(kWindow400us, old.Path().c_str());
  rig.Feed({{"a", 510, 1}, {"new", 520, 2}});
  rig.Finish();
  std::vector<std::string> refs;
  sutl_ReadLock hold(rig.organizer->Lock());
  for (sutl_list_base_iter it = rig.organizer->KeyRefs().First(); !it.AtEnd(); it.Forward()) {
    refs.push_back(reinterpret_cast<const char*>(suts_StgKeyRefList::ValueOf(it).key.Data()));
  }
  EXPECT_EQ(refs, (std::vector<std::string>{"b", "a", kLongKey, "new"}));
  EXPECT_EQ(ReadFileText(rig.dir + "/KeyFile"), oldFile + KeyRecord("new"));
  ASSERT_EQ(rig.passes.size(), 1u);
  EXPECT_EQ(rig.passes[0].keys, 4);
}

// Death tests: the child re-runs the test, so its scratch directories are made inside the parent's.
class StgOrganizerDeathTest : public StgOrganizerTest {
 protected:
  void SetUp() override {
    StgOrganizerTest::SetUp();
    const char* tmp = getenv("TMPDIR");
    savedTmp = tmp != nullptr ? tmp : "";
    hadTmp = tmp != nullptr;
    setenv("TMPDIR", outer.Path().c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp) {
      setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  ScratchDir outer;
  std::string savedTmp;
  bool hadTmp = false;
};

TEST_F(StgOrganizerDeathTest, ExistingKeyFileAborts) {
  OrganizerRig rig(kWindow400us, nullptr, OrganizerStart::kByTheTest, RigStderr::kReal);
  rig.scratch.WriteFile("run/KeyFile", "");
  EXPECT_EXIT(rig.Build(kWindow400us, nullptr), ::testing::KilledBySignal(SIGABRT),
              "ERROR: File [^ ]*/run/KeyFile could not be created: \n : File exists");
}

TEST_F(StgOrganizerDeathTest, DestructionWithoutTerminateIsInternalError) {
  OrganizerRig rig(kWindow400us, nullptr, OrganizerStart::kAtOnce, RigStderr::kReal);
  rig.Feed({{"k", 10, 1}});
  EXPECT_EXIT(rig.organizer.reset(), ::testing::KilledBySignal(SIGINT),
              "Internal Error \\(Assert Failure\\):  ERROR, Organizer destruction without termination!");
}

}  // namespace
