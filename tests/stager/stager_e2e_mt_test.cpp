// End-to-end runs of the stager as a child process with its peer tools on loopback: a full run, queries
// while buckets are open, the termination marker and a replay, a crash and a replay. Each checks what
// reaches the ship host against what was fed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "stager_e2e.h"
#include "utl_socket.h"

namespace {

TEST_F(StagerEndToEnd, FullRunShipsEveryRecordOnceAndLeavesOnlyTheKeyFile) {
  const int keys = 40;
  std::vector<std::string> fed = MakeRecords(3000, keys, 2000);  // six seconds: several ship passes
  std::string csv = WriteCsv(dir, "feed.csv", fed);
  SinkProcess sink(dir, "sink", spec, {"--exit-on-close"});
  ASSERT_GT(sink.Port1(), 0);
  std::string recovery = dir.MakeSubdir("recovery");
  StagerPorts ports;
  auto stager = StartStager(dir, "stager", spec, recovery, sink.Port1(), sink.Port2(), ports, kWindowSeconds);

  ASSERT_TRUE(ExitedWith(RunFeeder(dir, spec, csv, ports), 0)) << ReadFileText(dir.File("feed.err"));
  ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
  EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << ReadFileText(dir.File("stager.err"));
  const std::string err = ReadFileText(dir.File("stager.err"));
  EXPECT_NE(err.find("Shutting down\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(" --- Recovered"), std::string::npos) << "no replay without a directory to recover from";
  ASSERT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
  // The sink checks every message itself: known types, groups within their message, ascending times.
  EXPECT_TRUE(ExitedWith(sink.Process().Status(), 0)) << ReadFileText(sink.StderrPath());

  EXPECT_EQ(AsSet(ReadLines(sink.CsvPath())), AsSet(fed));
  std::vector<long> announced = KeysAnnouncedPerPass(sink.StderrPath());
  long totalAnnounced = 0;
  for (long n : announced) totalAnnounced += n;
  EXPECT_GT(announced.size(), 2u);
  EXPECT_EQ(totalAnnounced, keys);

  EXPECT_EQ(DirectoryNames(recovery), std::vector<std::string>{"KeyFile"});
  EXPECT_EQ(ReadFileText(recovery + "/KeyFile"), KeyFileOf(keys));
}

// The key groups of each pass in a sink's standard error ("pass N: K keys announced, G key groups, R
// records"), as {G, R} pass by pass.
std::vector<std::pair<long, long>> GroupsAndRecordsPerPass(const std::string& sinkStderr) {
  std::vector<std::pair<long, long>> passes;
  for (const std::string& line : ReadLines(sinkStderr)) {
    long pass, announced, groups, records;
    if (sscanf(line.c_str(), "stager-sink: pass %ld: %ld keys announced, %ld key groups, %ld records", &pass,
               &announced, &groups, &records) == 4) {
      passes.emplace_back(groups, records);
    }
  }
  return passes;
}

// With --ship-sparse a pass carries groups only for keys with records: forty keys get one record each,
// then one key alone goes on for seconds. stager-sink takes the passes and receives every record once.
TEST_F(StagerEndToEnd, SparseShippingLeavesOutEmptyGroupsAndTheSinkTakesEveryRecord) {
  const int keys = 40;
  std::vector<std::string> fed;
  for (int i = 0; i < keys; ++i) fed.push_back(Record(i, keys, kStartMicros + i));
  for (int i = 1; i <= 600; ++i) fed.push_back(Record(i * keys, keys, kStartMicros + i * 10000L));
  std::string csv = WriteCsv(dir, "feed.csv", fed);
  SinkProcess sink(dir, "sink", spec, {"--exit-on-close"});
  ASSERT_GT(sink.Port1(), 0);
  std::string recovery = dir.MakeSubdir("recovery");
  StagerPorts ports;
  auto stager = StartStager(dir, "stager", spec, recovery, sink.Port1(), sink.Port2(), ports, kWindowSeconds, "",
                            {"--ship-sparse"});
  ASSERT_TRUE(ExitedWith(RunFeeder(dir, spec, csv, ports), 0)) << ReadFileText(dir.File("feed.err"));
  ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
  EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << ReadFileText(dir.File("stager.err"));
  ASSERT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
  EXPECT_TRUE(ExitedWith(sink.Process().Status(), 0)) << ReadFileText(sink.StderrPath());

  EXPECT_EQ(AsSet(ReadLines(sink.CsvPath())), AsSet(fed));
  const std::vector<std::pair<long, long>> passes = GroupsAndRecordsPerPass(sink.StderrPath());
  EXPECT_GT(passes.size(), 2u);
  for (const auto& [groups, records] : passes) {
    EXPECT_LE(groups, records) << "a key group without records";
    if (records > 0) {
      EXPECT_GE(groups, 1);
    }
  }
  EXPECT_EQ(DirectoryNames(recovery), std::vector<std::string>{"KeyFile"});
}

TEST_F(StagerEndToEnd, QueriesReturnTheOpenBucketsNewestFirstWhileTheFeedRuns) {
  const int keys = 5;
  // Two buckets' worth of records, all still open.
  std::vector<std::string> fed = MakeRecords(200, keys, kBucketMicros / 100);
  SinkProcess sink(dir, "sink", spec, {"--exit-on-close"});
  std::string recovery = dir.MakeSubdir("recovery");
  StagerPorts ports;
  auto stager = StartStager(dir, "stager", spec, recovery, sink.Port1(), sink.Port2(), ports, kWindowSeconds);
  {
    OpenFeed feed(ports);
    feed.Send(fed);

    std::vector<std::string> expected;
    for (int i = 0; i < static_cast<int>(fed.size()); ++i) {
      long time = kStartMicros + i * (kBucketMicros / 100);
      if (i % keys == 1 && time >= kStartMicros + 500000 && time <= kStartMicros + 1500000) {
        expected.push_back(fed[i]);
      }
    }
    std::reverse(expected.begin(), expected.end());  // newest bucket first, newest record first
    // The organizer files the records on its own thread: ask until they are all there.
    std::vector<std::string> got;
    for (int attempt = 0; attempt < 2000 && got != expected; ++attempt) {
      got = Query(dir, ports, "s1", kStartMicros + 500000, kStartMicros + 1500000);
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(Query(dir, ports, "nokey", kStartMicros, kStartMicros + 2 * kBucketMicros).empty());
    EXPECT_TRUE(Query(dir, ports, "s1", kStartMicros + 1500000, kStartMicros + 500000).empty());
  }
  ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
  EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << ReadFileText(dir.File("stager.err"));
  ASSERT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
  EXPECT_EQ(AsSet(ReadLines(sink.CsvPath())), AsSet(fed));
}

TEST_F(StagerEndToEnd, TerminationMarkerKeepsTheLogAndAReplayOnTheSamePortsShipsEveryRecord) {
  const int keys = 40;
  // All in one bucket: nothing is shipped before the marker.
  std::vector<std::string> fed = MakeRecords(2025, keys, 100);
  std::string first = dir.MakeSubdir("first");
  // The replay runs on the same ports right after the abort, whose connections are still closing.
  StagerPorts ports;
  {
    SinkProcess sink(dir, "sink1", spec, {"--exit-on-close"});
    auto stager = StartStager(dir, "stager1", spec, first, sink.Port1(), sink.Port2(), ports, kWindowSeconds);
    OpenFeed feed(ports);
    feed.Send(fed);
    // The marker comes once the organizer has filed every key, so that the replay loads them all.
    ASSERT_TRUE(WaitForFileText(first + "/KeyFile", KeyFileOf(keys), kRunTimeoutSeconds));
    feed.SendTerminationMarker();
    ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(stager->Status(), 0));
    std::string err = ReadFileText(dir.File("stager1.err"));
    EXPECT_NE(err.find("Received Termination,aborting\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Shutting down"), std::string::npos) << err;
    EXPECT_TRUE(HasRecoveryFiles(first));
  }
  // Every record accepted before the marker is on disk, buffered bytes included.
  EXPECT_EQ(AsSet(RecordsInDirectory(first)), AsSet(fed));

  const ReplayResult replay = Replay(first, ports);
  // Progress at 1 to 10, every 10 to 100, every 100 to 1000, every 1000 on; no line for the total 2025.
  std::vector<std::string> expectedProgress;
  auto expectLine = [&](int n) { expectedProgress.push_back(" --- Recovered " + std::to_string(n) + " records"); };
  for (int n = 1; n <= 10; ++n) expectLine(n);
  for (int n = 20; n <= 100; n += 10) expectLine(n);
  for (int n = 200; n <= 1000; n += 100) expectLine(n);
  expectLine(2000);
  // Other threads write to the same standard error, so a progress line may follow part of theirs.
  std::vector<std::string> progress;
  const std::string& err = replay.stagerErr;
  for (size_t at = err.find(" --- Recovered"); at != std::string::npos; at = err.find(" --- Recovered", at + 1)) {
    progress.push_back(err.substr(at, err.find('\n', at) - at));
  }
  EXPECT_EQ(progress, expectedProgress);
  EXPECT_EQ(AsSet(replay.shipped), AsSet(fed));
  ASSERT_FALSE(replay.keysAnnounced.empty());
  EXPECT_EQ(replay.keysAnnounced.front(), keys);
  EXPECT_EQ(DirectoryNames(replay.recovery), std::vector<std::string>{"KeyFile"});
  EXPECT_EQ(ReadFileText(replay.recovery + "/KeyFile"), KeyFileOf(keys));
}

TEST_F(StagerEndToEnd, CrashThenReplayShipsTheCompleteRecordsLeftInTheLog) {
  const int keys = 100;
  // Thirty seconds of records: many ship passes, which a ship host that never reads holds up.
  const int count = 100000;
  const long step = 300;
  std::vector<std::string> fed = MakeRecords(count, keys, step);
  std::string first = dir.MakeSubdir("first");
  {
    SinkProcess stuck(dir, "stuck", spec, {"--read-delay-ms", "3600000"});
    StagerPorts ports;
    auto stager = StartStager(dir, "stager1", spec, first, stuck.Port1(), stuck.Port2(), ports, kWindowSeconds);
    // The feed stays open, so the stager is killed in mid-run, never in its shutdown. Once the last
    // record answers a query the receiver has logged every record; those of the open buckets are
    // unconfirmed, so their recovery files are on disk.
    OpenFeed feed(ports);
    feed.Send(fed);
    const long lastTime = kStartMicros + (count - 1) * step;
    const std::string lastKey = "s" + std::to_string((count - 1) % keys);
    WaitUntilAccepted(dir, ports, lastKey, lastTime);
    ASSERT_EQ(Query(dir, ports, lastKey, lastTime, lastTime), std::vector<std::string>{fed.back()});
    stager->Kill(SIGKILL);
    ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(WIFSIGNALED(stager->Status()));
  }
  std::vector<std::string> left = RecordsInDirectory(first);
  ASSERT_FALSE(left.empty());

  std::multiset<std::string> shipped = AsSet(Replay(first).shipped);
  std::multiset<std::string> fedSet = AsSet(fed);
  for (const std::string& record : left) EXPECT_EQ(shipped.count(record), 1u) << record;
  for (const std::string& record : shipped) EXPECT_EQ(fedSet.count(record), 1u) << record;
}

// Every port and the ship host are checked before the recovery directory is touched, so a failed start
// leaves it as it was and the same command runs once the cause is gone.
TEST_F(StagerEndToEnd, FailedStartExitsWithStatus1LeavesTheRecoveryDirectoryAndCanBeRetried) {
  SinkProcess sink(dir, "sink", spec, {});
  ASSERT_GT(sink.Port1(), 0);
  PortLease nobody(2);  // nothing listens on these
  enum Failure { kData1, kData2, kQuery1, kQuery2, kShipHost };
  const struct Case {
    const char* label;
    Failure failure;
    const char* perrorText;
  } cases[] = {
      {"first data port taken", kData1, "Binding socket failed:: Address already in use"},
      {"second data port taken", kData2, "Binding socket failed:: Address already in use"},
      {"first query port taken", kQuery1, "Binding socket failed:: Address already in use"},
      {"second query port taken", kQuery2, "Binding socket failed:: Address already in use"},
      {"ship host down", kShipHost, "ERROR TCPClient connection failed! : Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StagerPorts ports;
    const int portsByFailure[] = {ports.data1, ports.data2, ports.query1, ports.query2, nobody.Port(1)};
    const int failedPort = portsByFailure[c.failure];
    const int blocker = c.failure == kShipHost ? -1 : sutl_OpenListenSocket(nullptr, static_cast<uint16_t>(failedPort));
    ASSERT_TRUE(c.failure == kShipHost || blocker >= 0);
    const std::string recovery = dir.MakeSubdir(std::string("run") + std::to_string(c.failure));
    const int shipPort1 = c.failure == kShipHost ? nobody.Port(1) : sink.Port1();
    const int shipPort2 = c.failure == kShipHost ? nobody.Port(0) : sink.Port2();
    const std::string name = "failed" + std::to_string(c.failure);
    auto failed = StartStager(dir, name, spec, recovery, shipPort1, shipPort2, ports, kWindowSeconds);
    ASSERT_TRUE(failed->Wait(kRunTimeoutSeconds));
    const std::string err = ReadFileText(dir.File(name + ".err"));
    EXPECT_TRUE(ExitedWith(failed->Status(), 1)) << err;
    EXPECT_NE(err.find(c.perrorText), std::string::npos) << err;
    const std::string named = c.failure == kShipHost ? "ship host 127.0.0.1 port " + std::to_string(failedPort)
                              : c.failure <= kData2  ? "data port " + std::to_string(failedPort)
                                                     : "query port " + std::to_string(failedPort);
    EXPECT_NE(err.find(kCannotStartLine + named + " cannot be"), std::string::npos) << err;
    EXPECT_EQ(err.find(kReadyLine), std::string::npos) << err;
    EXPECT_TRUE(DirectoryNames(recovery).empty());

    if (blocker >= 0) close(blocker);
    auto retried =
        StartStager(dir, name + "-retried", spec, recovery, sink.Port1(), sink.Port2(), ports, kWindowSeconds);
    const std::string retriedErr = dir.File(name + "-retried.err");
    ASSERT_NE(ReadFileText(retriedErr).find(kReadyLine), std::string::npos) << ReadFileText(retriedErr);
    retried->Kill(SIGTERM);
    ASSERT_TRUE(retried->Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(retried->Status(), 0)) << ReadFileText(retriedErr);
    EXPECT_EQ(DirectoryNames(recovery), std::vector<std::string>{"KeyFile"});
  }
}

}  // namespace
