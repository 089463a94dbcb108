// stager-run end to end on loopback, with the real stager, stager-sink and stager-feed: a clean run
// stopped by SIGTERM, a stop while waiting to restart, a killed stager restarted on a new generation
// that replays the old one, a ship host that goes away and comes back, and stager-run itself killed
// between a replay and the removal of the replayed generation. Each checks what reached the ship host against what was
// fed, and what is left in the data directory.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"
#include "stager_run.h"
#include "uts_stgplayback.h"
#include "uts_tsspec.h"
#include "wait_clock.h"

namespace {

// A realistic time stamp (microseconds since the epoch), on a bucket boundary.
constexpr long kStartMicros = 1700000000000000L;
constexpr int kWindowSeconds = 4;
// Generous bound for anything one run does on a loaded machine (sanitizer builds included).
constexpr int kTimeoutSeconds = 300;
// Short waits before restarts, so that the back-off tests do not wait long.
constexpr const char* kBackoffInitial = "0.05";
constexpr const char* kBackoffLimit = "0.4";
constexpr const char* kLockName = "stager-run.lock";

// count records over keys series, stepMicros apart from first: key,time,volume,price,flags.
std::vector<std::string> MakeRecords(int first, int count, int keys, long stepMicros) {
  std::vector<std::string> lines;
  for (int i = first; i < first + count; ++i) {
    lines.push_back("s" + std::to_string(i % keys) + "," + std::to_string(kStartMicros + i * stepMicros) + "," +
                    std::to_string(i) + "," + std::to_string(i) + ".25," + std::to_string(i % 1000));
  }
  return lines;
}

std::set<std::string> Distinct(const std::vector<std::string>& lines) { return {lines.begin(), lines.end()}; }

// The number of complete records in the recovery files of a directory, read as a replay reads them.
size_t RecordsOnDisk(const std::string& dir) {
  suts_tsspec spec{};
  if (spec.Init(SpecPath().c_str()) != 0) return 0;
  size_t count = 0;
  {
    suts_StgRecoveryPlayback playback(spec, dir.c_str());
    suts_StgEntry entry;
    while (playback.QNext(entry) == 0) {
      ++count;
      entry.key.Free();
      entry.value.Free();
    }
  }
  spec.Clear();
  return count;
}

bool WaitForRecordsOnDisk(const std::string& dir, size_t count) {
  return WaitUntil([&] { return RecordsOnDisk(dir) >= count; }, kTimeoutSeconds, 10);
}

// Waits until the CSV file holds at least count lines.
bool WaitForLines(const std::string& path, size_t count) {
  return WaitUntil([&] { return ReadLines(path).size() >= count; }, kTimeoutSeconds, 10);
}

// Asks the stager until the record answers a query on its key and time: then the stager has taken
// every record fed before it.
bool WaitUntilQueryable(const ScratchDir& dir, const StagerPorts& ports, const std::string& record) {
  const std::string key = record.substr(0, record.find(','));
  const size_t timeAt = key.size() + 1;
  const std::string time = record.substr(timeAt, record.find(',', timeAt) - timeAt);
  const double deadline = MonotonicSeconds() + kTimeoutSeconds;
  while (MonotonicSeconds() < deadline) {
    ChildProcess query(
        BuiltProgram("stager-query"),
        {SpecPath(), "127.0.0.1", std::to_string(ports.query1), std::to_string(ports.query2), key, time, time},
        dir.File("query.out"), dir.File("query.err"));
    if (query.Wait(kTimeoutSeconds) && ReadLines(dir.File("query.out")) == std::vector<std::string>{record}) {
      return true;
    }
  }
  return false;
}

// A feed that stays open: stager-feed reads CSV lines from a pipe the test writes, until Close.
class OpenFeed {
 public:
  OpenFeed(const ScratchDir& dir, const std::string& name, const StagerPorts& ports) {
    const std::string fifo = dir.File(name + ".fifo");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    feeder =
        std::make_unique<ChildProcess>(BuiltProgram("stager-feed"),
                                       std::vector<std::string>{SpecPath(), "127.0.0.1", std::to_string(ports.data1),
                                                                std::to_string(ports.data2), "--quiet"},
                                       dir.File(name + ".out"), dir.File(name + ".err"), fifo);
    fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the feeder has opened it
    EXPECT_GE(fd, 0) << strerror(errno);
  }
  ~OpenFeed() { Close(); }
  void Send(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
    if (feeder) feeder->Wait(kTimeoutSeconds);
  }

 private:
  std::unique_ptr<ChildProcess> feeder;
  int fd = -1;
};

// A stager-sink on given ports, which waits for the next stager whenever one closes its connections.
std::unique_ptr<ChildProcess> StartSink(const ScratchDir& dir, const std::string& name, int port1, int port2) {
  auto sink =
      std::make_unique<ChildProcess>(BuiltProgram("stager-sink"),
                                     std::vector<std::string>{SpecPath(), std::to_string(port1), std::to_string(port2),
                                                              "--output", dir.File(name + ".csv")},
                                     dir.File(name + ".out"), dir.File(name + ".err"));
  EXPECT_TRUE(WaitForFileText(dir.File(name + ".err"), "stager-sink: listening on ports", kTimeoutSeconds));
  return sink;
}

class SupervisorEndToEnd : public ::testing::Test {
 protected:
  SupervisorEndToEnd() : shipPorts(2), dataDir(dir.File("data")) {}

  // stager-run on a configuration file for these ports, with extra options after it.
  std::unique_ptr<ChildProcess> StartRun(const std::string& name, const std::vector<std::string>& options) {
    const std::string config = dir.WriteFile(
        name + ".conf",
        "spec = " + SpecPath() + "\ndata-dir = " + dataDir +
            "\nship-host = 127.0.0.1\nship-port1 = " + std::to_string(shipPorts.Port(0)) +
            "\nship-port2 = " + std::to_string(shipPorts.Port(1)) + "\ndata-port1 = " + std::to_string(ports.data1) +
            "\ndata-port2 = " + std::to_string(ports.data2) + "\nquery-port1 = " + std::to_string(ports.query1) +
            "\nquery-port2 = " + std::to_string(ports.query2) + "\nwindow = " + std::to_string(kWindowSeconds) +
            "\nbackoff-initial = " + kBackoffInitial + "\nbackoff-limit = " + kBackoffLimit + "\n");
    std::vector<std::string> args = {"--config", config};
    args.insert(args.end(), options.begin(), options.end());
    runErr = dir.File(name + ".err");
    return std::make_unique<ChildProcess>(BuiltProgram("stager-run"), args, dir.File(name + ".out"), runErr);
  }

  bool WaitForRunLine(const std::string& text) {
    return WaitForFileText(runErr, "stager-run: " + text, kTimeoutSeconds);
  }

  // The pid of the stager stager-run started last.
  pid_t LastStagerPid() {
    pid_t pid = -1;
    for (const std::string& line : ReadLines(runErr)) {
      int found;
      if (sscanf(line.c_str(), "stager-run: stager pid %d started", &found) == 1) pid = found;
    }
    return pid;
  }

  std::string Generation(int number) {
    char name[32];
    snprintf(name, sizeof name, "/gen-%06d", number);
    return dataDir + name;
  }

  // Stops stager-run with SIGTERM and expects a clean stop, leaving no generation behind.
  void StopCleanly(ChildProcess& run) {
    run.Kill(SIGTERM);
    ASSERT_TRUE(run.Wait(kTimeoutSeconds));
    const std::string err = ReadFileText(runErr);
    EXPECT_TRUE(WIFEXITED(run.Status()) && WEXITSTATUS(run.Status()) == 0) << err;
    EXPECT_NE(err.find("stager-run: passing SIGTERM to the stager"), std::string::npos) << err;
    EXPECT_EQ(DirectoryNames(dataDir), std::vector<std::string>{kLockName}) << err;
  }

  ScratchDir dir;
  PortLease shipPorts;
  StagerPorts ports;
  std::string dataDir;
  std::string runErr;
};

TEST_F(SupervisorEndToEnd, CleanRunStopsOnSigtermShippingEveryRecordAndLeavesNoGeneration) {
  const std::vector<std::string> fed = MakeRecords(0, 3000, 40, 2000);  // six seconds: several ship passes
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1));
  auto run = StartRun("run", {});
  ASSERT_TRUE(WaitForRunLine("generation 1 ready")) << ReadFileText(runErr);
  OpenFeed feed(dir, "feed", ports);
  feed.Send(fed);
  ASSERT_TRUE(WaitUntilQueryable(dir, ports, fed.back()));
  StopCleanly(*run);
  ASSERT_TRUE(WaitForLines(dir.File("sink.csv"), fed.size()));
  EXPECT_EQ(Distinct(ReadLines(dir.File("sink.csv"))), Distinct(fed));
  EXPECT_EQ(ReadLines(dir.File("sink.csv")).size(), fed.size());
  EXPECT_NE(ReadFileText(runErr).find("stager-run: generation 1 started, fresh"), std::string::npos);
}

TEST_F(SupervisorEndToEnd, KilledStagerIsRestartedOnANewGenerationThatReplaysTheOld) {
  // All in one bucket: nothing ships before the kill, so every record must come from the replay.
  const std::vector<std::string> fed = MakeRecords(0, 2000, 40, 100);
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1));
  auto run = StartRun("run", {"--restart"});
  ASSERT_TRUE(WaitForRunLine("generation 1 ready")) << ReadFileText(runErr);
  {
    OpenFeed feed(dir, "feed", ports);
    feed.Send(fed);
    ASSERT_TRUE(WaitForRecordsOnDisk(Generation(1), fed.size()));
    ASSERT_EQ(kill(LastStagerPid(), SIGKILL), 0);
    ASSERT_TRUE(WaitForRunLine("generation 1 removed: replayed into generation 2")) << ReadFileText(runErr);
  }
  ASSERT_TRUE(WaitForRunLine("generation 2 ready"));
  const std::string err = ReadFileText(runErr);
  EXPECT_NE(err.find("stager-run: stager of generation 1 killed by signal 9"), std::string::npos) << err;
  EXPECT_NE(err.find("stager-run: restarting in 0.05 s"), std::string::npos) << err;
  EXPECT_NE(err.find("stager-run: generation 2 started, replaying generation 1"), std::string::npos) << err;
  StopCleanly(*run);
  ASSERT_TRUE(WaitForLines(dir.File("sink.csv"), fed.size()));
  EXPECT_EQ(Distinct(ReadLines(dir.File("sink.csv"))), Distinct(fed));
}

TEST_F(SupervisorEndToEnd, ShipHostGoneAndBackIsRetriedWithBackoffUntilEveryRecordShips) {
  const std::vector<std::string> fed = MakeRecords(0, 2000, 40, 100);
  // A record far ahead moves the window, so the next ship pass runs and finds the ship host gone.
  const std::vector<std::string> ahead = MakeRecords(1000000, 1, 40, 100);
  auto sink = StartSink(dir, "sink1", shipPorts.Port(0), shipPorts.Port(1));
  auto run = StartRun("run", {"--restart"});
  ASSERT_TRUE(WaitForRunLine("generation 1 ready")) << ReadFileText(runErr);
  {
    OpenFeed feed(dir, "feed", ports);
    feed.Send(fed);
    ASSERT_TRUE(WaitForRecordsOnDisk(Generation(1), fed.size()));
    sink->Kill(SIGKILL);
    ASSERT_TRUE(sink->Wait(kTimeoutSeconds));
    feed.Send(ahead);
    ASSERT_TRUE(WaitForRunLine("stager of generation 1 exited with status 3")) << ReadFileText(runErr);
  }
  // With the ship host away, each start fails at once (status 1) and the wait before the next doubles.
  ASSERT_TRUE(WaitForRunLine("restarting in 0.1 s")) << ReadFileText(runErr);
  EXPECT_NE(ReadFileText(runErr).find("exited with status 1"), std::string::npos);
  sink = StartSink(dir, "sink2", shipPorts.Port(0), shipPorts.Port(1));
  ASSERT_TRUE(WaitForRunLine("generation 1 removed: replayed into generation")) << ReadFileText(runErr);
  StopCleanly(*run);
  ASSERT_TRUE(WaitForLines(dir.File("sink2.csv"), fed.size()));
  std::set<std::string> shipped = Distinct(ReadLines(dir.File("sink2.csv")));
  for (const std::string& record : ReadLines(dir.File("sink1.csv"))) shipped.insert(record);
  for (const std::string& record : fed) EXPECT_EQ(shipped.count(record), 1u) << record;
}

TEST_F(SupervisorEndToEnd, SupervisorKilledBetweenReplayAndRemovalLosesNothing) {
  const std::vector<std::string> fed = MakeRecords(0, 2000, 40, 100);
  const std::vector<std::string> later = MakeRecords(2000, 500, 40, 100);
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1));
  {
    // The first run leaves its records behind: its stager is killed, and stager-run exits with it.
    auto run = StartRun("run1", {});
    ASSERT_TRUE(WaitForRunLine("generation 1 ready")) << ReadFileText(runErr);
    OpenFeed feed(dir, "feed1", ports);
    feed.Send(fed);
    ASSERT_TRUE(WaitForRecordsOnDisk(Generation(1), fed.size()));
    ASSERT_EQ(kill(LastStagerPid(), SIGKILL), 0);
    ASSERT_TRUE(run->Wait(kTimeoutSeconds));
    EXPECT_TRUE(WIFEXITED(run->Status()) && WEXITSTATUS(run->Status()) == 128 + SIGKILL);
  }
  {
    // The second replays them and is stopped before it removes generation 1; its stager takes more
    // records meanwhile, and then stager-run is killed (its stager dies with it).
    setenv("STAGER_RUN_TEST_STOP_BEFORE_REMOVAL", "1", 1);
    auto run = StartRun("run2", {});
    unsetenv("STAGER_RUN_TEST_STOP_BEFORE_REMOVAL");
    ASSERT_TRUE(WaitForRunLine("test hook: stopped before removing generation 1")) << ReadFileText(runErr);
    OpenFeed feed(dir, "feed2", ports);
    feed.Send(later);
    ASSERT_TRUE(WaitForRecordsOnDisk(Generation(2), fed.size() + later.size()));
    run->Kill(SIGKILL);
    ASSERT_TRUE(run->Wait(kTimeoutSeconds));
  }
  // The next start finds both generations holding records: generation 1 is replayed by a private run
  // (generation 3), which ships it and stops, and generation 2 by the live run (generation 4).
  auto run = StartRun("run3", {});
  ASSERT_TRUE(WaitForRunLine("generation 1 removed: replayed into generation 3")) << ReadFileText(runErr);
  ASSERT_TRUE(WaitForRunLine("generation 2 removed: replayed into generation 4")) << ReadFileText(runErr);
  StopCleanly(*run);
  std::vector<std::string> all = fed;
  all.insert(all.end(), later.begin(), later.end());
  ASSERT_TRUE(WaitForLines(dir.File("sink.csv"), all.size()));
  EXPECT_EQ(Distinct(ReadLines(dir.File("sink.csv"))), Distinct(all));
}

TEST_F(SupervisorEndToEnd, StopDuringTheBackoffEndsAtOnceWithStatusZero) {
  // No ship host: every start fails with status 1, and the wait before the next is long.
  auto run = StartRun("run", {"--restart", "--backoff-initial", "60", "--backoff-limit", "120"});
  ASSERT_TRUE(WaitForRunLine("restarting in 60 s")) << ReadFileText(runErr);
  EXPECT_NE(ReadFileText(runErr).find("stager-run: stager of generation 1 exited with status 1"), std::string::npos);
  run->Kill(SIGTERM);
  ASSERT_TRUE(run->Wait(kTimeoutSeconds));
  EXPECT_TRUE(WIFEXITED(run->Status()) && WEXITSTATUS(run->Status()) == 0) << ReadFileText(runErr);
  EXPECT_NE(ReadFileText(runErr).find("stager-run: stopped while waiting to restart"), std::string::npos);
  // The failed start wrote nothing, so its generation went with it.
  EXPECT_EQ(DirectoryNames(dataDir), std::vector<std::string>{kLockName});
}

}  // namespace
