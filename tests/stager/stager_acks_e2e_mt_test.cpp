// End-to-end runs with acknowledged ship passes: the stager (--ship-acks) ships to stager-sink storing
// in SQLite or in a PostgreSQL server of the test's own (--ack). Every record lands in the database
// exactly once: in a full run, when the ship host dies between receiving a pass and committing it and
// the stager's recovery files are replayed after a restart, and when a slow database holds the shipper
// back.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"
#include "sink_store.h"
#include "stager_run.h"

namespace {

constexpr int kRunTimeoutSeconds = 300;
constexpr int kWindowSeconds = 4;  // buckets of one second
constexpr long kStartMicros = 1700000000000000L;
constexpr long kStepMicros = 1000;  // 1000 records per bucket
constexpr int kRecords = 12000;     // about ten ship passes
constexpr int kSeries = 40;

class AckedShipping : public ::testing::TestWithParam<StoreKind> {
 protected:
  static void SetUpTestSuite() { SinkStore::StartServer(); }
  static void TearDownTestSuite() { SinkStore::StopServer(); }

  void SetUp() override {
    std::ofstream feed(dir.File("feed.csv"));
    for (int i = 0; i < kRecords; ++i) {
      feed << "s" << i % kSeries << "," << kStartMicros + i * kStepMicros << "," << i << "," << i * 0.25 << "," << i % 7
           << "\n";
    }
    std::ofstream empty(dir.File("empty.csv"));
    store = std::make_unique<SinkStore>(GetParam(), dir, "ticks.db");
    ASSERT_TRUE(store->Ready()) << store->Error();
  }

  std::vector<std::string> StoreArgs() const {
    std::vector<std::string> args = store->SinkArgs();
    args.insert(args.end(), {"--ack", "--exit-on-close"});
    return args;
  }
  std::string Value(const std::string& sql) const { return store->Value(sql); }
  // Every record fed is in the table once: as many rows as records, as many distinct (key, time) pairs,
  // and the volumes 0 .. kRecords-1 add up.
  void ExpectEveryRecordOnce() const {
    EXPECT_EQ(Value("SELECT count(*) FROM ticks"), std::to_string(kRecords));
    EXPECT_EQ(Value("SELECT count(*) FROM (SELECT DISTINCT series, time FROM ticks) AS pairs"),
              std::to_string(kRecords));
    EXPECT_EQ(Value("SELECT sum(volume) FROM ticks"), std::to_string(long{kRecords} * (kRecords - 1) / 2));
  }

  std::unique_ptr<SinkProcess> StartSink(const std::string& name, const std::vector<std::string>& extra) {
    return std::make_unique<SinkProcess>(dir, name, SpecPath(), extra, StoreArgs());
  }
  // A stager with --ship-acks shipping to sink, waited for until it is ready.
  std::unique_ptr<ChildProcess> StartStager(const std::string& name, const std::string& recovery,
                                            const SinkProcess& sink, const std::string& recoverFrom = "") {
    auto stager = ::StartStager(dir, name, SpecPath(), recovery, sink.Port1(), sink.Port2(), ports, kWindowSeconds,
                                recoverFrom, {"--ship-acks"});
    EXPECT_NE(Err(name).find(kReadyLine), std::string::npos) << Err(name);
    return stager;
  }
  std::unique_ptr<ChildProcess> StartFeeder(const std::string& csv) {
    return std::make_unique<ChildProcess>(
        BuiltProgram("stager-feed"),
        std::vector<std::string>{SpecPath(), "127.0.0.1", std::to_string(ports.data1), std::to_string(ports.data2),
                                 "--input", dir.File(csv), "--quiet"},
        dir.File("feed.out"), dir.File("feed.err"));
  }
  // Runs one stager to its end on the feed csv; returns its wait status.
  int RunStager(const std::string& name, const std::string& recovery, const SinkProcess& sink, const std::string& csv,
                const std::string& recoverFrom = "") {
    auto stager = StartStager(name, recovery, sink, recoverFrom);
    auto feeder = StartFeeder(csv);
    EXPECT_TRUE(feeder->Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(stager->Wait(kRunTimeoutSeconds)) << ReadFileText(dir.File(name + ".err"));
    return stager->Status();
  }
  std::string Err(const std::string& name) const { return ReadFileText(dir.File(name + ".err")); }

  ScratchDir dir;
  StagerPorts ports;
  std::unique_ptr<SinkStore> store;
};

// A whole run, each on a database of its own: one that keeps up, and a slow one that holds the shipper
// back without losing anything.
TEST_P(AckedShipping, AFullRunLandsEveryRecordOnceAndLeavesOnlyTheKeyFile) {
  struct Case {
    std::string name;
    std::vector<std::string> sinkOptions;
  } cases[] = {
      {"prompt", {}},
      {"slow", {"--commit-delay-ms", "150"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_unique<SinkStore>(GetParam(), dir, c.name + ".db");
    ASSERT_TRUE(store->Ready()) << store->Error();
    auto sink = StartSink(c.name + "-sink", c.sinkOptions);
    const std::string recovery = dir.MakeSubdir(c.name + "-run");
    EXPECT_EQ(RunStager(c.name, recovery, *sink, "feed.csv"), 0) << Err(c.name);
    ASSERT_TRUE(sink->Process().Wait(kRunTimeoutSeconds));
    EXPECT_EQ(sink->Process().Status(), 0) << ReadFileText(sink->StderrPath());
    ExpectEveryRecordOnce();
    EXPECT_EQ(DirectoryNames(recovery), std::vector<std::string>{"KeyFile"});
    EXPECT_EQ(Err(c.name).find("ship link lost"), std::string::npos) << Err(c.name);
  }
}

TEST_P(AckedShipping, AShipHostThatDiesBeforeItsCommitLeavesTheRecordsForAReplay) {
  // The first ship host never commits: it dies while its first pass waits to be committed.
  auto sink = StartSink("sink1", {"--commit-delay-ms", "600000"});
  const std::string run1 = dir.MakeSubdir("run1");
  auto stager = StartStager("stager1", run1, *sink);
  auto feeder = StartFeeder("feed.csv");
  ASSERT_TRUE(WaitForFileText(sink->StderrPath(), "stager-sink: pass 1 received", kRunTimeoutSeconds))
      << ReadFileText(sink->StderrPath());
  sink->Process().Kill(SIGKILL);
  ASSERT_TRUE(sink->Process().Wait(kRunTimeoutSeconds));
  ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds)) << Err("stager1");
  feeder->Wait(kRunTimeoutSeconds);
  EXPECT_TRUE(WIFEXITED(stager->Status()) && WEXITSTATUS(stager->Status()) == 3) << Err("stager1");
  // Either the acknowledgement reader or the next send finds the dead ship host first; both lose the link.
  EXPECT_NE(Err("stager1").find("TMain: Ship link lost: "), std::string::npos) << Err("stager1");
  EXPECT_EQ(Value("SELECT count(*) FROM ticks"), "0");
  // Nothing was acknowledged, so the recovery files keep every record the stager took.
  ChildProcess dump(BuiltProgram("stager-dump"), {SpecPath(), run1}, dir.File("dump.out"), dir.File("dump.err"));
  ASSERT_TRUE(dump.Wait(kRunTimeoutSeconds));
  // The dump writes its records to standard error.
  const std::vector<std::string> kept = ReadLines(dir.File("dump.err"));
  const long fed = static_cast<long>(ReadLines(dir.File("feed.csv")).size());
  long records = 0;
  for (const std::string& line : kept) records += line.find(" -> ") != std::string::npos ? 1 : 0;
  EXPECT_GT(records, 0) << Err("stager1");
  EXPECT_LE(records, fed);

  // A restarted ship host and a replay of the crashed run, then the rest of the feed is not needed:
  // the replay holds every record the first stager accepted. Whatever the first stager had not yet
  // accepted is fed again, and the unique index keeps each record once.
  auto sink2 = StartSink("sink2", {});
  const std::string run2 = dir.MakeSubdir("run2");
  EXPECT_EQ(RunStager("stager2", run2, *sink2, "feed.csv", run1), 0) << Err("stager2");
  ASSERT_TRUE(sink2->Process().Wait(kRunTimeoutSeconds));
  ExpectEveryRecordOnce();
  EXPECT_EQ(DirectoryNames(run2), std::vector<std::string>{"KeyFile"});
  EXPECT_NE(ReadFileText(sink2->StderrPath()).find("already present"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, AckedShipping, ::testing::Values(kSqlite, kPostgres), StoreKindName);

}  // namespace
