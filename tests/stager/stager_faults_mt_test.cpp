// End-to-end runs of the stager's safe stops and the faults it must survive, the stager a child process
// on loopback: stop signals with and without the metrics endpoint and acknowledged passes, SIGHUP, a
// thread that cannot start, a recovery directory that cannot be used, and failed writes, syncs and
// sends made by the fault-injecting build of the program (stager-faulty) or by a full file system.
// Each checks the exit status, the line that names the fault and that nothing confirmed is lost.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "readme_quotes.h"
#include "stager_e2e.h"
#include "tmpfs_mount.h"

namespace {

// The options that change which threads run: every combination is tried where a stop is tested.
struct ThreadOptions {
  bool metrics;
  bool shipAcks;
};
constexpr ThreadOptions kEveryThreadOption[] = {{false, false}, {true, false}, {false, true}, {true, true}};

std::string Label(const ThreadOptions& o) {
  return std::string(o.metrics ? "--metrics" : "no metrics") + ", " + (o.shipAcks ? "--ship-acks" : "no acks");
}

// A stager run of the test: the named program (stager or stager-faulty) with a fault plan, when given,
// in its environment.
class FaultRun {
 public:
  FaultRun(const ScratchDir& scratch, const std::string& runName, const std::string& specPath)
      : dir(scratch), name(runName), spec(specPath) {}

  // Starts the program and waits for its ready line or its line for a failed start.
  void Start(const std::string& recovery, int shipPort1, int shipPort2, const std::vector<std::string>& options,
             const std::string& faults = "", const std::string& recoverFrom = "") {
    std::vector<std::string> args = options;
    args.insert(args.end(), {spec, recovery, "127.0.0.1", std::to_string(shipPort1), std::to_string(shipPort2),
                             std::to_string(ports.data1), std::to_string(ports.data2), std::to_string(kWindowSeconds),
                             std::to_string(ports.query1), std::to_string(ports.query2)});
    if (!recoverFrom.empty()) args.push_back(recoverFrom);
    // The child takes the environment as it is at the fork; the test's threads do not read it.
    if (faults.empty()) {
      unsetenv("STAGER_FAULTS");
    } else {
      setenv("STAGER_FAULTS", faults.c_str(), 1);
    }
    process = std::make_unique<ChildProcess>(BuiltProgram(faults.empty() ? "stager" : "stager-faulty"), args,
                                             dir.File(name + ".out"), ErrPath());
    unsetenv("STAGER_FAULTS");
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::string err = Err();
          return err.find(kReadyLine) != std::string::npos || err.find(kCannotStartLine) != std::string::npos ||
                 err.find("Internal Error") != std::string::npos;
        },
        kRunTimeoutSeconds, 5));
  }
  std::string ErrPath() const { return dir.File(name + ".err"); }
  std::string Err() const { return ReadFileText(ErrPath()); }
  ChildProcess& Process() { return *process; }
  StagerPorts ports;

 private:
  const ScratchDir& dir;
  std::string name;
  std::string spec;
  std::unique_ptr<ChildProcess> process;
};

std::vector<std::string> Options(const ThreadOptions& o, const PortLease& metricsPort) {
  std::vector<std::string> options = {"--bind", "127.0.0.1"};
  if (o.metrics) options.insert(options.end(), {"--metrics", "127.0.0.1:" + std::to_string(metricsPort.Port())});
  if (o.shipAcks) options.push_back("--ship-acks");
  return options;
}

std::vector<std::string> SinkOptions(const ThreadOptions& o) {
  std::vector<std::string> options = {"--exit-on-close"};
  if (o.shipAcks) options.push_back("--ack");
  return options;
}

// Whether the records the runs shipped are, together and each once, the first records of the feed:
// what a run lost to a fault may only be its tail of records never written out, never one in between.
::testing::AssertionResult ShippedAPrefixOfTheFeed(const std::vector<std::string>& fed,
                                                   const std::vector<std::string>& shipped) {
  const std::multiset<std::string> got = AsSet(shipped);
  const std::vector<std::string> prefix(fed.begin(), fed.begin() + static_cast<long>(std::min(got.size(), fed.size())));
  if (got.size() <= fed.size() && got == AsSet(prefix)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got.size() << " records shipped are not the first " << got.size()
                                       << " of the " << fed.size() << " fed, each once";
}

TEST_F(StagerEndToEnd, StopSignalsStopGracefullyWhateverThreadsRun) {
  int run = 0;
  for (const ThreadOptions& o : kEveryThreadOption) {
    for (int signo : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(Label(o) + ", " + strsignal(signo));
      const std::string name = "stop" + std::to_string(++run);
      const std::vector<std::string> fed = MakeRecords(2000, 20, 2000);
      SinkProcess sink(dir, name + "-sink", spec, SinkOptions(o));
      const std::string recovery = dir.MakeSubdir(name);
      PortLease metricsPort;
      FaultRun stager(dir, name, spec);
      stager.Start(recovery, sink.Port1(), sink.Port2(), Options(o, metricsPort));
      OpenFeed feed(stager.ports);
      feed.Send(fed);
      ASSERT_TRUE(WaitUntilAccepted(dir, stager.ports, "s19", kStartMicros + 1999L * 2000));
      stager.Process().Kill(signo);
      ASSERT_TRUE(stager.Process().Wait(kRunTimeoutSeconds));
      EXPECT_TRUE(ExitedWith(stager.Process().Status(), 0)) << stager.Err();
      EXPECT_NE(stager.Err().find("Shutting down\n"), std::string::npos) << stager.Err();
      ASSERT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
      EXPECT_EQ(AsSet(ReadLines(sink.CsvPath())), AsSet(fed));
      EXPECT_EQ(DirectoryNames(recovery), std::vector<std::string>{"KeyFile"});
    }
  }
}

TEST_F(StagerEndToEnd, HangUpSignalIsAnsweredWithALineAndChangesNothing) {
  const std::vector<std::string> fed = MakeRecords(500, 10, 2000);
  SinkProcess sink(dir, "sink", spec, {"--exit-on-close"});
  const std::string recovery = dir.MakeSubdir("recovery");
  PortLease metricsPort;
  FaultRun stager(dir, "stager", spec);
  stager.Start(recovery, sink.Port1(), sink.Port2(), Options({true, false}, metricsPort));
  OpenFeed feed(stager.ports);
  feed.Send(std::vector<std::string>(fed.begin(), fed.begin() + 250));
  stager.Process().Kill(SIGHUP);
  ASSERT_TRUE(WaitForFileText(stager.ErrPath(), "TMain: SIGHUP: nothing to reload", kRunTimeoutSeconds));
  EXPECT_TRUE(ReadmeQuotes(LineHolding(stager.Err(), "TMain: SIGHUP: ")));
  feed.Send(std::vector<std::string>(fed.begin() + 250, fed.end()));
  feed.Close();
  ASSERT_TRUE(stager.Process().Wait(kRunTimeoutSeconds));
  EXPECT_TRUE(ExitedWith(stager.Process().Status(), 0)) << stager.Err();
  ASSERT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
  EXPECT_EQ(AsSet(ReadLines(sink.CsvPath())), AsSet(fed));
}

TEST_F(StagerEndToEnd, AThreadThatCannotStartEndsTheStartWithTheDirectoryAsItWas) {
  // The threads in the order they start with both options on.
  const struct Case {
    int nth;
    const char* thread;
  } cases[] = {{1, "signal"},  {2, "metrics endpoint"}, {3, "query"}, {4, "ship acknowledgement reader"},
               {5, "shipper"}, {6, "organizer"}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    const std::string name = "start" + std::to_string(++run);
    SinkProcess sink(dir, name + "-sink", spec, {"--ack"});
    const std::string recovery = dir.MakeSubdir(name);
    PortLease metricsPort;
    FaultRun stager(dir, name, spec);
    stager.Start(recovery, sink.Port1(), sink.Port2(), Options({true, true}, metricsPort),
                 "thread-start:" + std::to_string(c.nth) + ":EAGAIN");
    ASSERT_TRUE(stager.Process().Wait(kRunTimeoutSeconds));
    const std::string err = stager.Err();
    EXPECT_TRUE(ExitedWith(stager.Process().Status(), 1)) << err;
    EXPECT_NE(err.find(std::string("TMain: Cannot start: the ") + c.thread +
                       " thread cannot be started (Resource temporarily unavailable)"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(kReadyLine), std::string::npos) << err;
    EXPECT_TRUE(DirectoryNames(recovery).empty()) << err;
    if (c.nth == 6) {
      EXPECT_TRUE(ReadmeQuotes(LineHolding(err, "TMain: Cannot start: the organizer thread")));
    }
  }
}

TEST_F(StagerEndToEnd, ARecoveryDirectoryThatCannotBeUsedIsACannotStartLineNamingIt) {
  const std::string notADirectory = dir.WriteFile("plain-file", "x");
  const struct Case {
    std::string path;
    const char* reason;
  } cases[] = {{dir.File("missing"), "No such file or directory"}, {notADirectory, "Not a directory"}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SinkProcess sink(dir, "sink" + std::to_string(++run), spec, {});
    FaultRun stager(dir, "stager" + std::to_string(run), spec);
    stager.Start(c.path, sink.Port1(), sink.Port2(), {});
    ASSERT_TRUE(stager.Process().Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(stager.Process().Status(), 1)) << stager.Err();
    EXPECT_NE(
        stager.Err().find("TMain: Cannot start: recovery directory " + c.path + " cannot be used (" + c.reason + ")"),
        std::string::npos)
        << stager.Err();
    if (run == 1) {
      EXPECT_TRUE(ReadmeQuotes(LineHolding(stager.Err(), "TMain: Cannot start: recovery directory ")));
    }
  }
}

// A fault in the middle of a feed: the run ends as the case says, and a replay of its directory ships,
// with what the run shipped, the feed's first records each once (all of them where nothing was lost).
TEST_F(StagerEndToEnd, FailedWritesSyncsAndSendsEndAsDocumentedAndLoseNothingConfirmed) {
  const struct Case {
    const char* label;
    std::string faults;
    std::vector<std::string> options;
    enum End { kInternalError, kShipLinkLost, kClean } end;
    const char* line;  // in the stager's standard error
    bool everyRecord;  // whether the runs together ship every record fed, or only the feed's first ones
  } cases[] = {
      {"a recovery write fails for good (ENOSPC)",
       "write:8:ENOSPC:from-then",
       {},
       Case::kInternalError,
       "ERROR: cannot write ",
       false},
      {"one recovery write fails (EIO)", "write:8:EIO", {}, Case::kInternalError, "ERROR: cannot write ", false},
      {"a sync fails", "fsync:3:EIO", {"--sync-interval", "0"}, Case::kInternalError, "ERROR: cannot sync ", false},
      {"a write is short", "write:5:EIO:short", {}, Case::kClean, "Shutting down", true},
      {"a ship send fails in a pass", "send:3:ECONNRESET", {}, Case::kShipLinkLost, "TMain: Ship link lost: ", false},
  };
  const std::vector<std::string> fed = MakeRecords(40000, 50, 100);
  const std::string csv = WriteCsv(dir, "fed.csv", fed);
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "fault" + std::to_string(++run);
    const std::string recovery = dir.MakeSubdir(name);
    std::vector<std::string> shipped;
    {
      SinkProcess sink(dir, name + "-sink", spec, {"--exit-on-close"});
      FaultRun stager(dir, name, spec);
      stager.Start(recovery, sink.Port1(), sink.Port2(), c.options, c.faults);
      // The feeder may find the stager gone before its end; only what the stager wrote counts.
      RunFeeder(dir, spec, csv, stager.ports);
      ASSERT_TRUE(stager.Process().Wait(kRunTimeoutSeconds));
      const int status = stager.Process().Status();
      const std::string err = stager.Err();
      switch (c.end) {
        case Case::kInternalError:
          EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << err;
          EXPECT_NE(err.find("Internal Error"), std::string::npos) << err;
          EXPECT_NE(err.find(std::string(c.line) + recovery + "/"), std::string::npos) << err;
          break;
        case Case::kShipLinkLost: EXPECT_TRUE(ExitedWith(status, 3)) << err; break;
        case Case::kClean: EXPECT_TRUE(ExitedWith(status, 0)) << err; break;
      }
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
      // The sink ends by itself once it has taken all the stager sent.
      ASSERT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
      shipped = ReadLines(sink.CsvPath());
    }
    const ReplayResult replay = Replay(recovery);
    shipped.insert(shipped.end(), replay.shipped.begin(), replay.shipped.end());
    if (c.end == Case::kShipLinkLost) {
      // The stager stopped reading the feed at the loss; the records of the message whose send failed
      // may reach the ship host twice.
      std::sort(shipped.begin(), shipped.end());
      shipped.erase(std::unique(shipped.begin(), shipped.end()), shipped.end());
    }
    if (c.everyRecord) {
      EXPECT_EQ(AsSet(shipped), AsSet(fed));
    } else {
      EXPECT_TRUE(ShippedAPrefixOfTheFeed(fed, shipped));
    }
  }
}

TEST_F(StagerEndToEnd, AFullFileSystemIsNamedAndItsDirectoryReplaysOnceThereIsRoom) {
  TmpfsMount small(dir, "small", 256 * 1024);
  if (!small.Mounted()) GTEST_SKIP() << small.Error();
  const std::string recovery = small.Path() + "/run1";
  ASSERT_EQ(mkdir(recovery.c_str(), 0700), 0);
  // Records that never leave the open window, so that nothing is shipped and the log only grows.
  const std::vector<std::string> fed = MakeRecords(20000, 50, 1);
  std::vector<std::string> shipped;
  {
    SinkProcess sink(dir, "sink", spec, {"--exit-on-close"});
    FaultRun stager(dir, "stager", spec);
    stager.Start(recovery, sink.Port1(), sink.Port2(), {});
    RunFeeder(dir, spec, WriteCsv(dir, "fed.csv", fed), stager.ports);
    ASSERT_TRUE(stager.Process().Wait(kRunTimeoutSeconds));
    const std::string err = stager.Err();
    EXPECT_TRUE(WIFSIGNALED(stager.Process().Status()) && WTERMSIG(stager.Process().Status()) == SIGINT) << err;
    EXPECT_NE(err.find("ERROR: cannot write " + recovery + "/"), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_TRUE(ReadmeQuotes(LineHolding(err, "ERROR: cannot write ")));
    ASSERT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
    shipped = ReadLines(sink.CsvPath());
  }
  ASSERT_TRUE(small.Grow(64 << 20));
  const ReplayResult replay = Replay(recovery);
  shipped.insert(shipped.end(), replay.shipped.begin(), replay.shipped.end());
  EXPECT_GT(replay.shipped.size(), 0u);
  EXPECT_TRUE(ShippedAPrefixOfTheFeed(fed, shipped));
}

}  // namespace
