// stager-sink storing ship passes in SQLite and in a PostgreSQL server started by the test, fed by an
// in-test stager: every record lands once, a pass counts only once committed, a replayed pass adds no
// row, each stored pass is acknowledged with its number and record count, and names from the spec
// file reach SQL only quoted.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "peer_ack.h"
#include "sink_fixture.h"
#include "sink_store.h"
#include "tmpfs_mount.h"
#include "tools_fixture.h"

namespace {

constexpr uint32_t kAckFrameBytes = 4 + kShipAckPayloadBytes;

Bytes AckFrame(uint64_t pass, uint64_t records) {
  PeerBuffer frame;
  PeerAppendShipAck(frame, pass, records);
  return Bytes(frame.Data(), frame.Data() + frame.Size());
}

class SinkDbTest : public SinkFixture, public ::testing::WithParamInterface<StoreKind> {
 protected:
  static void SetUpTestSuite() { SinkStore::StartServer(); }
  static void TearDownTestSuite() { SinkStore::StopServer(); }

  void SetUp() override {
    store = std::make_unique<SinkStore>(GetParam(), dir, "db.sqlite");
    ASSERT_TRUE(store->Ready()) << store->Error();
  }

  std::vector<std::string> StoreArgs() const { return store->SinkArgs(); }
  void StartStoringSink(std::vector<std::string> extra) {
    std::vector<std::string> args = StoreArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    StartSink(args);
  }
  Rows Query(const std::string& sql) const { return store->Query(sql); }
  Rows Stored() const { return Query("SELECT id, time, qty, tag FROM g ORDER BY id, time, qty, tag"); }
  // Reads one acknowledgement frame from the second ship connection.
  Bytes ReadAck() {
    LoopbackListener::SetReceiveTimeout(ship2.Fd());
    Bytes ack(kAckFrameBytes);
    size_t got = 0;
    while (got < ack.size()) {
      ssize_t n = read(ship2.Fd(), ack.data() + got, ack.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ack.resize(got);
    return ack;
  }

  std::unique_ptr<SinkStore> store;
};

// Strings a database or a COPY stream treats specially, and numbers at their limits.
const std::vector<ShipRecord> kAwkwardRecords = {
    {100, 5, "x"},
    {100, 6, "a,b \"q\" 'single'"},
    {200, INT64_MIN, "tab\there\nnew line\\back slash\r"},
    {UINT64_C(9000000000000000000), INT64_MAX, ""},
};

TEST_P(SinkDbTest, StoresEveryRecordOnceAndAcknowledgesEachStoredPass) {
  StartStoringSink({"--ack", "--exit-on-close"});
  ConnectStager();
  Send(Cat({KeysMessage({7, -3}), RecordsMessage({{7, kAwkwardRecords}, {-3, {{50, 1, "y"}}}}), TerminationMessage()}));
  EXPECT_EQ(ReadAck(), AckFrame(1, 5));
  // The ack bytes as they are written down: length 20, type 4, pass 1, 5 records.
  EXPECT_EQ(AckFrame(1, 5), MakeBytes({0, 0, 0, 20, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5}));
  const Rows first = {"-3|50|1|y", "7|100|5|x", "7|100|6|a,b \"q\" 'single'",
                      "7|200|-9223372036854775808|tab\there\nnew line\\back slash\r",
                      "7|9000000000000000000|9223372036854775807|"};
  EXPECT_EQ(Stored(), first);

  // A pass with no records, then one that repeats a stored record beside a new one.
  Send(Cat({KeysMessage({}), RecordsMessage({{7, {}}, {-3, {}}}), TerminationMessage()}));
  EXPECT_EQ(ReadAck(), AckFrame(2, 0));
  Send(Cat({KeysMessage({}), RecordsMessage({{7, {{100, 5, "x"}, {300, 5, "x"}}}, {-3, {}}}), TerminationMessage()}));
  EXPECT_EQ(ReadAck(), AckFrame(3, 2));
  Rows all = first;
  all.insert(all.end() - 1, "7|300|5|x");  // ordered by time within key 7
  EXPECT_EQ(Stored(), all);
  CloseStager();
  ExpectExit(0);
}

TEST_P(SinkDbTest, APassIsStoredOnlyOnceCommittedAndItsReplayAddsNoRow) {
  // The ship host dies between receiving pass 1 and committing it: no row, no acknowledgement.
  StartStoringSink({"--ack", "--commit-delay-ms", "600000"});
  ConnectStager();
  const Bytes pass = Cat({KeysMessage({7}), RecordsMessage({{7, kAwkwardRecords}}), TerminationMessage()});
  Send(pass);
  ASSERT_TRUE(WaitForFileText(dir.File("err"), "stager-sink: pass 1 received", kToolTimeoutSeconds)) << Err();
  sink->Kill(SIGKILL);
  ASSERT_TRUE(sink->Wait(kToolTimeoutSeconds));
  EXPECT_EQ(ReadAck(), Bytes());
  CloseStager();
  EXPECT_EQ(Query("SELECT count(*) FROM g"), Rows{"0"});

  // A connection that ends inside a pass: the pass is rolled back.
  StartStoringSink({"--ack", "--exit-on-close"});
  ConnectStager();
  Send(Cat({KeysMessage({7}), RecordsMessage({{7, kAwkwardRecords}})}));
  CloseStager();
  ExpectExit(3);
  EXPECT_EQ(Query("SELECT count(*) FROM g"), Rows{"0"});

  // The restarted stager ships the pass again, and the one after it; then a second replay of both.
  StartStoringSink({"--ack"});
  for (int replay = 0; replay < 2; ++replay) {
    ConnectStager();
    Send(pass);
    EXPECT_EQ(ReadAck(), AckFrame(1, kAwkwardRecords.size()));
    Send(Cat({KeysMessage({}), RecordsMessage({{7, {{400, 1, "z"}}}}), TerminationMessage()}));
    EXPECT_EQ(ReadAck(), AckFrame(2, 1));
    CloseStager();
  }
  EXPECT_EQ(Query("SELECT count(*), count(DISTINCT time) FROM g"), Rows{"5|4"});
  ExpectErr("stager-sink: pass 1 stored 4 new rows, 0 already present");
  ExpectErr("stager-sink: pass 3 stored 0 new rows, 4 already present");
  sink->Kill(SIGTERM);
  ExpectExit(0);
}

// A stop signal while a pass waits for its commit: the sink ends at once, with the stager still
// connected, and the pass is neither stored nor acknowledged.
TEST_P(SinkDbTest, AStopSignalDuringTheCommitDelayStoresNothing) {
  StartStoringSink({"--ack", "--commit-delay-ms", "3600000"});
  ConnectStager();
  Send(Cat({KeysMessage({7}), RecordsMessage({{7, kAwkwardRecords}}), TerminationMessage()}));
  ASSERT_TRUE(WaitForFileText(dir.File("err"), "stager-sink: pass 1 received", kToolTimeoutSeconds)) << Err();
  sink->Kill(SIGTERM);
  ExpectExit(0);
  EXPECT_EQ(ReadAck(), Bytes());
  EXPECT_EQ(Query("SELECT count(*) FROM g"), Rows{"0"});
}

TEST_P(SinkDbTest, TakesTableAndColumnNamesOnlyAsQuotedNames) {
  // A spec name that would end the statement if it were pasted into SQL, and a quote in a column name.
  ScratchDir specs;
  const std::string hostile = specs.WriteFile("hostile", "g\";DROP/**/TABLE/**/victim;--\nint32 i\"d\nfloat64 v\n");
  Query("CREATE TABLE victim (x integer)");
  std::vector<std::string> args = {hostile, "0", "0", "--port-file", dir.File("ports2")};
  const std::vector<std::string> storeArgs = StoreArgs();
  args.insert(args.end(), storeArgs.begin(), storeArgs.end());
  ChildProcess hostileSink(BuiltProgram("stager-sink"), args, dir.File("out2"), dir.File("err2"));
  ASSERT_TRUE(WaitForFileText(dir.File("ports2"), "\n", kToolTimeoutSeconds)) << ReadFileText(dir.File("err2"));
  hostileSink.Kill(SIGTERM);
  ASSERT_TRUE(hostileSink.Wait(kToolTimeoutSeconds));
  EXPECT_EQ(hostileSink.Status(), ExitedWith(0)) << ReadFileText(dir.File("err2"));
  EXPECT_EQ(Query("SELECT count(*) FROM victim"), Rows{"0"});
  EXPECT_EQ(Query("SELECT count(*) FROM \"g\"\";DROP/**/TABLE/**/victim;--\""), Rows{"0"});

  Query("CREATE TABLE other (x integer)");
  const std::string otherLayout = specs.WriteFile("other", "other\nint32 id\n");
  const std::string timeField = specs.WriteFile("time", "t\nint32 id\nint64 TIME\n");
  const std::string longName = specs.WriteFile("long", std::string(57, 'n') + "\nint32 id\n");
  std::vector<ToolRun> runs = {
      {{otherLayout, "0", "0"}, 2, "exists with other columns than the spec's (\"id\", \"time\")"},
      {{timeField, "0", "0"}, 2, "column names \"time\" and \"TIME\" are the same to a database"},
      {{longName, "0", "0"}, 2, "must have 1 to 56 bytes"},
  };
  for (ToolRun& run : runs) run.args.insert(run.args.end(), storeArgs.begin(), storeArgs.end());
  ExpectToolRuns("stager-sink", dir, runs);
}

// Passes of many records, the second repeating the first's beside new ones over three messages: each
// record is one row, and the report counts the new and the present ones however the store groups its
// inserts. The sink reads slowly, so that a database's refusal of the first message may arrive before
// the next is stored; the result is the same either way.
TEST_P(SinkDbTest, ALongPassThatRepeatsStoredRecordsAddsOnlyTheNewOnes) {
  constexpr uint64_t kFirst = 70;
  constexpr uint64_t kSecond = 203;
  auto records = [](uint64_t from, uint64_t to) {
    std::vector<ShipRecord> made;
    for (uint64_t time = from; time < to; ++time) made.push_back({time, static_cast<int64_t>(time) * 3, "r"});
    return made;
  };
  StartStoringSink({"--ack", "--exit-on-close", "--read-delay-ms", "20"});
  ConnectStager();
  Send(Cat({KeysMessage({7}), RecordsMessage({{7, records(0, kFirst)}}), TerminationMessage()}));
  EXPECT_EQ(ReadAck(), AckFrame(1, kFirst));
  Send(Cat({KeysMessage({}), RecordsMessage({{7, records(0, 50)}}), RecordsMessage({{7, records(50, 100)}}),
            RecordsMessage({{7, records(100, kSecond)}}), TerminationMessage()}));
  EXPECT_EQ(ReadAck(), AckFrame(2, kSecond));
  CloseStager();
  ExpectExit(0);
  ExpectErr("stager-sink: pass 1 stored 70 new rows, 0 already present\n");
  ExpectErr("stager-sink: pass 2 stored 133 new rows, 70 already present\n");
  EXPECT_EQ(Query("SELECT count(*), count(DISTINCT time), min(time), max(time), sum(qty) FROM g"),
            Rows{"203|203|0|202|61509"});
}

// Numbers in every column type of a number, at their limits and in every byte: an int32 key, the int64
// time and float64 values, each found again by the database's own reading of its literal.
TEST_P(SinkDbTest, StoresNumbersOfEveryWidthExactly) {
  struct Case {
    int32_t key;
    uint64_t time;
    double value;
    const char* literal;
  } cases[] = {
      {INT32_MIN, 1, 0.5, "0.5"},
      {INT32_MAX, UINT64_C(0x0102030405060708), -1.25, "-1.25"},
      {0x01020304, 3, 1234.5678, "1234.5678"},
      {-2, 4, 1e300, "1e300"},
      {5, 5, -2.5e-300, "-2.5e-300"},
  };
  PeerBuffer records;
  records.AppendBE32(kShipRecordsMessage);
  std::vector<int32_t> keys;
  for (const Case& c : cases) {
    keys.push_back(c.key);
    records.AppendBE32(static_cast<uint32_t>(c.key));
    records.AppendBE64(1);
    records.AppendBE64(c.time);
    uint64_t bits;
    memcpy(&bits, &c.value, sizeof bits);
    records.AppendBE64(bits);
  }
  ScratchDir specs;
  std::vector<std::string> args = {specs.WriteFile("numbers", "n\nint32 id\nfloat64 v\n"),
                                   "0",
                                   "0",
                                   "--port-file",
                                   dir.File("ports2"),
                                   "--exit-on-close"};
  for (const std::string& arg : StoreArgs()) args.push_back(arg);
  ChildProcess numbersSink(BuiltProgram("stager-sink"), args, dir.File("out2"), dir.File("err2"));
  ASSERT_TRUE(WaitForFileText(dir.File("ports2"), "\n", kToolTimeoutSeconds)) << ReadFileText(dir.File("err2"));
  ASSERT_EQ(sscanf(ReadFileText(dir.File("ports2")).c_str(), "%d %d", &port1, &port2), 2);
  ConnectStager();
  Send(Cat({KeysMessage(keys), Message(records), TerminationMessage()}));
  CloseStager();
  ASSERT_TRUE(numbersSink.Wait(kToolTimeoutSeconds));
  EXPECT_EQ(numbersSink.Status(), ExitedWith(0)) << ReadFileText(dir.File("err2"));
  EXPECT_EQ(Query("SELECT count(*) FROM n"), Rows{std::to_string(std::size(cases))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(Query("SELECT id FROM n WHERE time = " + std::to_string(c.time) + " AND v = " + c.literal),
              Rows{std::to_string(c.key)});
  }
}

using SinkSqliteTest = SinkFixture;

// A full disk: the failure names the database file and what was being done, and a pass that SQLite
// already rolled back is not rolled back a second time. A pass that fits SQLite's page cache fails at
// its commit, a larger one while its records are inserted.
TEST_F(SinkSqliteTest, AFullDiskIsReportedWithTheFileAndNoSecondRollback) {
  constexpr size_t kDiskBytes = 192 << 10;
  const std::string tag(300, 'x');
  struct Case {
    uint64_t records;
    std::string operation;
  } cases[] = {{2000, "committing the pass"}, {12000, "inserting a record"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    TmpfsMount disk(dir, "disk-" + std::to_string(c.records), kDiskBytes);
    if (!disk.Mounted()) GTEST_SKIP() << disk.Error();
    const std::string db = disk.Path() + "/db.sqlite";
    StartSink({"--sqlite", db, "--exit-on-close"});
    ConnectStager();
    std::vector<ShipRecord> records;
    for (uint64_t time = 0; time < c.records; ++time) records.push_back({time, 1, tag});
    Send(Cat({KeysMessage({7}), RecordsMessage({{7, records}}), TerminationMessage()}));
    ExpectExit(2);
    ExpectErr("stager-sink: pass 1: SQLite database " + db + ": " + c.operation + ": database or disk is full\n");
    EXPECT_EQ(Err().find("rolling the pass back"), std::string::npos) << Err();
    EXPECT_EQ(Err().find("no transaction is active"), std::string::npos) << Err();
    CloseStager();
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, SinkDbTest, ::testing::Values(kSqlite, kPostgres), StoreKindName);

}  // namespace
