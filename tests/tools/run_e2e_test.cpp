// stager-run end to end on loopback, with the real stager, stager-sink and stager-feed: a clean run
// stopped by SIGTERM, a stop while waiting to restart, a killed stager restarted on a new generation
// that replays the old one, a ship host that goes away and comes back, stager-run itself killed
// between a replay and the removal of the replayed generation, and killed while its stager runs, new
// and refused settings on SIGHUP, signals ignored when stager-run starts, which ends of the stager are
// restarted, what stager-run tells a service manager, and a stager of a NATS stream fenced by a pause
// that stager-run starts again. Each checks what reached the ship host against what was fed, and what
// is left in the data directory.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "nats_cluster.h"
#include "scratch_dir.h"
#include "sink_store.h"
#include "stager_run.h"
#include "tmpfs_mount.h"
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

// text with its first from replaced by to (text itself when it holds no from).
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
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

// A feed that stays open: stager-feed, with the given options, reads CSV lines from a pipe the test
// writes, until Close.
class OpenFeed {
 public:
  OpenFeed(const ScratchDir& dir, const std::string& name, const StagerPorts& ports,
           const std::vector<std::string>& options = {"--quiet"}) {
    const std::string fifo = dir.File(name + ".fifo");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    std::vector<std::string> args = {SpecPath(), "127.0.0.1", std::to_string(ports.data1), std::to_string(ports.data2)};
    args.insert(args.end(), options.begin(), options.end());
    feeder = std::make_unique<ChildProcess>(BuiltProgram("stager-feed"), args, dir.File(name + ".out"),
                                            dir.File(name + ".err"), fifo);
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
  ChildProcess& Process() { return *feeder; }

 private:
  std::unique_ptr<ChildProcess> feeder;
  int fd = -1;
};

// A stager-sink on given ports, which waits for the next stager whenever one closes its connections. It
// writes NAME.csv, or stores as storeArgs say.
std::unique_ptr<ChildProcess> StartSink(const ScratchDir& dir, const std::string& name, int port1, int port2,
                                        const std::vector<std::string>& storeArgs = {}) {
  std::vector<std::string> args = {SpecPath(), std::to_string(port1), std::to_string(port2)};
  const std::vector<std::string> csv = {"--output", dir.File(name + ".csv")};
  args.insert(args.end(), storeArgs.empty() ? csv.begin() : storeArgs.begin(),
              storeArgs.empty() ? csv.end() : storeArgs.end());
  auto sink = std::make_unique<ChildProcess>(BuiltProgram("stager-sink"), args, dir.File(name + ".out"),
                                             dir.File(name + ".err"));
  EXPECT_TRUE(WaitForFileText(dir.File(name + ".err"), "stager-sink: listening on ports", kTimeoutSeconds));
  return sink;
}

// The NUL-separated strings of a /proc file of a process (its command line or its environment).
std::vector<std::string> ProcStrings(pid_t pid, const char* file) {
  const std::string text = ReadFileText("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> strings;
  for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    strings.push_back(text.substr(start, end - start));
  }
  return strings;
}

// While it lives, the test process is the reaper of its orphaned descendants, so that a stager whose
// stager-run died can be waited for. A stager adopted and not waited for is killed and reaped at the end.
class OrphanReaper {
 public:
  OrphanReaper() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << strerror(errno); }
  ~OrphanReaper() {
    for (pid_t pid : adopted) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

  // Requires: pid's parent has died, so pid is now a child of this process. Waits up to seconds for it
  // to end; true, with its wait status, when it did.
  bool Wait(pid_t pid, int seconds, int& status) {
    adopted.push_back(pid);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    struct pollfd ended = {pidfd, POLLIN, 0};
    int n;
    do {
      n = poll(&ended, 1, seconds * 1000);
    } while (n < 0 && errno == EINTR);
    close(pidfd);
    if (n != 1 || waitpid(pid, &status, WNOHANG) != pid) return false;
    adopted.pop_back();
    return true;
  }

 private:
  std::vector<pid_t> adopted;
};

// A unix datagram socket standing for a service manager's notify socket: a path, or an abstract name
// when it starts with '@'.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& socketName) : name(socketName) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0) << strerror(errno);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(name.size(), sizeof addr.sun_path) << name;
    memcpy(addr.sun_path, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << name << ": " << strerror(errno);
  }
  ~NotifySocket() {
    if (fd >= 0) close(fd);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next datagram, or "" when none comes within the time-out.
  std::string Next() {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, kTimeoutSeconds * 1000) != 1) return "";
    char text[256];
    const ssize_t got = recv(fd, text, sizeof text, 0);
    return got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
  }

 private:
  std::string name;
  int fd = -1;
};

class SupervisorEndToEnd : public ::testing::Test {
 protected:
  SupervisorEndToEnd() : shipPorts(2), dataDir(dir.File("data")) {}

  // Writes NAME.conf for these ship ports, the given stager ports and window, and the short back-off,
  // with extra lines at its end; returns its path.
  std::string WriteConfig(const std::string& name, const StagerPorts& stagerPorts, int windowSeconds,
                          const std::string& extra = "") {
    return dir.WriteFile(
        name + ".conf",
        "spec = " + SpecPath() + "\ndata-dir = " + dataDir + "\nship-host = 127.0.0.1\nship-port1 = " +
            std::to_string(shipPorts.Port(0)) + "\nship-port2 = " + std::to_string(shipPorts.Port(1)) +
            "\ndata-port1 = " + std::to_string(stagerPorts.data1) + "\ndata-port2 = " +
            std::to_string(stagerPorts.data2) + "\nquery-port1 = " + std::to_string(stagerPorts.query1) +
            "\nquery-port2 = " + std::to_string(stagerPorts.query2) + "\nwindow = " + std::to_string(windowSeconds) +
            "\nbackoff-initial = " + kBackoffInitial + "\nbackoff-limit = " + kBackoffLimit + "\n" + extra);
  }

  // stager-run on NAME.conf for these ports, with extra lines in it and extra options after it.
  std::unique_ptr<ChildProcess> StartRun(const std::string& name, const std::vector<std::string>& options,
                                         const std::string& extraConfig = "") {
    configPath = WriteConfig(name, ports, kWindowSeconds, extraConfig);
    std::vector<std::string> args = {"--config", configPath};
    args.insert(args.end(), options.begin(), options.end());
    runErr = dir.File(name + ".err");
    return std::make_unique<ChildProcess>(BuiltProgram("stager-run"), args, dir.File(name + ".out"), runErr);
  }

  // StartRun with signal ignored, as a shell starts a background job with SIGINT ignored.
  std::unique_ptr<ChildProcess> StartRunIgnoring(int signal, const std::string& name,
                                                 const std::vector<std::string>& options) {
    struct sigaction ignore = {};
    struct sigaction before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(signal, &ignore, &before);
    auto run = StartRun(name, options);
    sigaction(signal, &before, nullptr);
    return run;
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
  std::string configPath;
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

TEST_F(SupervisorEndToEnd, FullDiskEndsTheStagerAndStagerRunComesBackOnceThereIsRoom) {
  TmpfsMount disk(dir, "disk", 256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Error();
  dataDir = disk.Path() + "/data";
  // All in one bucket, so nothing ships and the log only grows, past the file system's size.
  const std::vector<std::string> fed = MakeRecords(0, 20000, 40, 1);
  std::string csv;
  for (const std::string& line : fed) csv += line + "\n";
  const std::string input = dir.WriteFile("fed.csv", csv);
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1));
  auto run = StartRun("run", {"--restart"});
  ASSERT_TRUE(WaitForRunLine("generation 1 ready")) << ReadFileText(runErr);
  {
    // It fails when the stager goes away in the middle; only what the stager wrote counts.
    ChildProcess feeder(BuiltProgram("stager-feed"),
                        {SpecPath(), "127.0.0.1", std::to_string(ports.data1), std::to_string(ports.data2), "--input",
                         input, "--quiet"},
                        dir.File("feed.out"), dir.File("feed.err"));
    ASSERT_TRUE(feeder.Wait(kTimeoutSeconds));
  }
  ASSERT_TRUE(WaitForRunLine("stager of generation 1 killed by signal 2")) << ReadFileText(runErr);
  EXPECT_TRUE(WaitForRunLine("restarting in ")) << ReadFileText(runErr);
  ASSERT_TRUE(disk.Grow(64 << 20));
  // Generations that start while the disk is still full fail the same way; one started after the
  // growth replays everything the first one wrote.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string err = ReadFileText(runErr);
        const size_t ready = err.rfind(" ready\n");
        return err.find("removed: replayed into generation") != std::string::npos && ready != std::string::npos &&
               ready > err.rfind("killed by signal");
      },
      kTimeoutSeconds, 10))
      << ReadFileText(runErr);
  const std::string err = ReadFileText(runErr);
  EXPECT_NE(err.find("ERROR: cannot write " + Generation(1) + "/"), std::string::npos) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  // The generation that came back replayed everything the first one wrote, and ships it at the stop.
  const size_t done = err.rfind("TMain: Replay done: ");
  ASSERT_NE(done, std::string::npos) << err;
  const size_t replayed = std::stoul(err.substr(done + strlen("TMain: Replay done: ")));
  ASSERT_GT(replayed, 0u) << err;
  ASSERT_LE(replayed, fed.size());
  StopCleanly(*run);
  ASSERT_TRUE(WaitForLines(dir.File("sink.csv"), replayed));
  // What the first stager wrote before the disk was full: the first records of the feed, each once.
  const std::vector<std::string> shipped = ReadLines(dir.File("sink.csv"));
  ASSERT_EQ(shipped.size(), replayed);
  EXPECT_EQ(Distinct(shipped), Distinct(std::vector<std::string>(fed.begin(), fed.begin() + shipped.size())));
  EXPECT_EQ(Distinct(shipped).size(), shipped.size());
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
    // records meanwhile, and then the stager and stager-run are killed.
    setenv("STAGER_RUN_TEST_STOP_BEFORE_REMOVAL", "1", 1);
    auto run = StartRun("run2", {});
    unsetenv("STAGER_RUN_TEST_STOP_BEFORE_REMOVAL");
    ASSERT_TRUE(WaitForRunLine("test hook: stopped before removing generation 1")) << ReadFileText(runErr);
    OpenFeed feed(dir, "feed2", ports);
    feed.Send(later);
    ASSERT_TRUE(WaitForRecordsOnDisk(Generation(2), fed.size() + later.size()));
    // The stager is killed first, while stager-run is stopped and cannot act on its end; a stager whose
    // stager-run dies stops gracefully, which would leave nothing to take over.
    ASSERT_EQ(kill(LastStagerPid(), SIGKILL), 0);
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

TEST_F(SupervisorEndToEnd, SighupWithNewSettingsStartsTheNextGenerationOnThemLosingNothing) {
  // One bucket each: nothing ships before a stop, so every record must come from a graceful stop.
  const std::vector<std::string> fed = MakeRecords(0, 2000, 40, 100);
  const std::vector<std::string> later = MakeRecords(2000, 500, 40, 100);
  const int newWindow = 2 * kWindowSeconds;
  StagerPorts moved;
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1));
  auto run = StartRun("run", {});
  ASSERT_TRUE(WaitForRunLine("generation 1 ready")) << ReadFileText(runErr);
  {
    OpenFeed feed(dir, "feed1", ports);
    feed.Send(fed);
    ASSERT_TRUE(WaitUntilQueryable(dir, ports, fed.back()));
    WriteConfig("run", moved, newWindow);
    run->Kill(SIGHUP);
    ASSERT_TRUE(WaitForRunLine("generation 2 ready")) << ReadFileText(runErr);
  }
  const std::string err = ReadFileText(runErr);
  EXPECT_NE(err.find("stager-run: SIGHUP: new settings read from " + configPath +
                     "; stopping the stager to start a new generation with them"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("stager-run: stager of generation 1 exited with status 0"), std::string::npos) << err;
  EXPECT_EQ(err.find("restarting in"), std::string::npos) << err;
  // The new stager runs on the new ports and window.
  const std::vector<std::string> args = ProcStrings(LastStagerPid(), "cmdline");
  const auto spec = std::find(args.begin(), args.end(), SpecPath());
  ASSERT_GE(args.end() - spec, 10) << err;
  EXPECT_EQ(
      std::vector<std::string>(spec + 5, spec + 8),
      (std::vector<std::string>{std::to_string(moved.data1), std::to_string(moved.data2), std::to_string(newWindow)}));
  // Left open until the stop: a closed feed stops the stager too.
  OpenFeed feed(dir, "feed2", moved);
  feed.Send(later);
  ASSERT_TRUE(WaitUntilQueryable(dir, moved, later.back()));
  StopCleanly(*run);
  std::vector<std::string> all = fed;
  all.insert(all.end(), later.begin(), later.end());
  ASSERT_TRUE(WaitForLines(dir.File("sink.csv"), all.size()));
  EXPECT_EQ(Distinct(ReadLines(dir.File("sink.csv"))), Distinct(all));
  EXPECT_EQ(ReadLines(dir.File("sink.csv")).size(), all.size());
}

TEST_F(SupervisorEndToEnd, SighupWithNewSettingsDuringTheBackoffStartsOnThemAtOnce) {
  // No ship host: the first start fails with status 1, and the wait before the next is long.
  auto run = StartRun("run", {"--restart", "--backoff-initial", "60", "--backoff-limit", "120"});
  ASSERT_TRUE(WaitForRunLine("restarting in 60 s")) << ReadFileText(runErr);
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1));
  WriteConfig("run", ports, 2 * kWindowSeconds);
  run->Kill(SIGHUP);
  ASSERT_TRUE(
      WaitForRunLine("SIGHUP: new settings read from " + configPath + "; starting a new generation with them now"))
      << ReadFileText(runErr);
  ASSERT_TRUE(WaitForRunLine("generation 2 ready")) << ReadFileText(runErr);
  StopCleanly(*run);
}

TEST_F(SupervisorEndToEnd, SighupWithRefusedSettingsSaysWhyInOneLineAndRunsOnAsBefore) {
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1));
  auto run = StartRun("run", {});
  ASSERT_TRUE(WaitForRunLine("generation 1 ready")) << ReadFileText(runErr);
  const pid_t stager = LastStagerPid();
  const std::string good = ReadFileText(configPath);
  const long lines = std::count(good.begin(), good.end(), '\n');
  const std::string specLine = "spec = " + SpecPath() + "\n";
  const std::string dataDirLine = "data-dir = " + dataDir + "\n";
  struct Case {
    std::string text;  // the configuration file
    std::string line;  // stager-run's one line for it
  };
  const std::vector<Case> cases = {
      {good + "window = 9\n", configPath + ":" + std::to_string(lines + 1) + ": key \"window\" is given twice"},
      {Replace(good, specLine, "spec = " + dir.File("absent.spec") + "\n"),
       "SIGHUP: cannot read the record specification " + dir.File("absent.spec") + " named in " + configPath +
           ": No such file or directory; running on as before"},
      {Replace(good, dataDirLine, "data-dir = " + dir.File("other") + "\n"),
       "SIGHUP: " + configPath + " names the data directory " + dir.File("other") + "; stager-run keeps " + dataDir +
           " until it is started again"},
      {good + "stager = " + dir.File("absent-stager") + "\n",
       "cannot run the stager " + dir.File("absent-stager") + ": No such file or directory (name it with --stager)"},
      // The good file again reads as unchanged: no refused one was taken, not even in part.
      {good, "SIGHUP: the settings in " + configPath + " are unchanged; running on"},
  };
  std::vector<std::string> said;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    dir.WriteFile("run.conf", c.text);
    run->Kill(SIGHUP);
    ASSERT_TRUE(WaitForRunLine(c.line)) << ReadFileText(runErr);
    said.push_back("stager-run: " + c.line);
  }
  std::vector<std::string> after;
  bool ready = false;
  for (const std::string& line : ReadLines(runErr)) {
    if (ready && line.rfind("stager-run: ", 0) == 0) after.push_back(line);
    ready = ready || line == "stager-run: generation 1 ready";
  }
  EXPECT_EQ(after, said);
  EXPECT_EQ(LastStagerPid(), stager);
  StopCleanly(*run);
}

TEST_F(SupervisorEndToEnd, StagerOfAKilledStagerRunStopsGracefullyShippingWhatItHolds) {
  OrphanReaper reaper;
  const std::vector<std::string> fed = MakeRecords(0, 2000, 40, 100);  // one bucket: nothing ships before
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1));
  auto run = StartRun("run", {});
  ASSERT_TRUE(WaitForRunLine("generation 1 ready")) << ReadFileText(runErr);
  OpenFeed feed(dir, "feed", ports);
  feed.Send(fed);
  ASSERT_TRUE(WaitUntilQueryable(dir, ports, fed.back()));
  const pid_t stager = LastStagerPid();
  run->Kill(SIGKILL);
  ASSERT_TRUE(run->Wait(kTimeoutSeconds));
  // Its lines go unread into the pipe stager-run left; its status and the ship host tell how it ended.
  int status = 0;
  ASSERT_TRUE(reaper.Wait(stager, kTimeoutSeconds, status));
  ASSERT_TRUE(ExitedWith(status, 0)) << "wait status " << status;
  ASSERT_TRUE(WaitForLines(dir.File("sink.csv"), fed.size()));
  EXPECT_EQ(Distinct(ReadLines(dir.File("sink.csv"))), Distinct(fed));
}

TEST_F(SupervisorEndToEnd, SignalsIgnoredWhenStagerRunStartsReachTheStagerAsUsual) {
  struct Case {
    int ignored;       // ignored when stager-run starts, then sent to its stager
    const char* line;  // what stager-run's standard error must hold afterwards
    int status;        // stager-run's exit status
  };
  const std::vector<Case> cases = {
      {SIGINT, "TMain: Stop signal 2 (Interrupt): taking no more records", 0},
      {SIGUSR1, "stager-run: stager of generation 1 killed by signal 10", 128 + SIGUSR1},
  };
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto run = StartRunIgnoring(c.ignored, "run-" + std::to_string(c.ignored), {});
    ASSERT_TRUE(WaitForRunLine("generation 1 ready")) << ReadFileText(runErr);
    ASSERT_EQ(kill(LastStagerPid(), c.ignored), 0);
    ASSERT_TRUE(run->Wait(kTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(run->Status(), c.status)) << ReadFileText(runErr);
    EXPECT_NE(ReadFileText(runErr).find(c.line), std::string::npos) << ReadFileText(runErr);
  }
}

TEST_F(SupervisorEndToEnd, SigintPassedOnIsAStopEvenWithRestartAndSigintIgnoredAtStart) {
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1));
  auto run = StartRunIgnoring(SIGINT, "run", {"--restart"});
  ASSERT_TRUE(WaitForRunLine("generation 1 ready")) << ReadFileText(runErr);
  run->Kill(SIGINT);
  ASSERT_TRUE(run->Wait(kTimeoutSeconds));
  const std::string err = ReadFileText(runErr);
  EXPECT_TRUE(ExitedWith(run->Status(), 0)) << err;
  EXPECT_NE(err.find("stager-run: passing SIGINT to the stager"), std::string::npos) << err;
  EXPECT_NE(err.find("TMain: Stop signal 2"), std::string::npos) << err;
  EXPECT_EQ(err.find("restarting in"), std::string::npos) << err;
  EXPECT_EQ(DirectoryNames(dataDir), std::vector<std::string>{kLockName}) << err;
}

TEST_F(SupervisorEndToEnd, StagerEndingOnItsOwnIsRestartedUnlessItWasAUsageError) {
  struct Case {
    const char* end;   // how the stager's first run ends (shell); the next runs the real stager
    const char* line;  // stager-run's line for that end
    bool restarted;
  };
  // The first is how the internal-error report ends the stager.
  const std::vector<Case> cases = {
      {"kill -INT $$", "stager of generation 1 killed by signal 2 (Interrupt)", true},
      {"exit 1", "stager of generation 1 exited with status 1", true},
      {"exit 3", "stager of generation 1 exited with status 3", true},
      {"exit 8", "stager of generation 1 exited with status 8", false},
  };
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.end);
    const std::string name = "run" + std::to_string(i);
    const std::string marker = dir.File(name + ".first");
    const std::string stager =
        dir.WriteFile(name + ".sh", "#!/bin/sh\nif [ ! -e " + marker + " ]; then\n  : > " + marker + "\n  " + c.end +
                                        "\nfi\nexec " + BuiltProgram("stager") + " \"$@\"\n");
    ASSERT_EQ(chmod(stager.c_str(), 0700), 0);
    auto run = StartRun(name, {"--restart"}, "stager = " + stager + "\n");
    ASSERT_TRUE(WaitForRunLine(c.line)) << ReadFileText(runErr);
    if (c.restarted) {
      ASSERT_TRUE(WaitForRunLine("generation 2 ready")) << ReadFileText(runErr);
      EXPECT_NE(ReadFileText(runErr).find("stager-run: restarting in 0.05 s"), std::string::npos);
      StopCleanly(*run);
    } else {
      ASSERT_TRUE(run->Wait(kTimeoutSeconds));
      EXPECT_TRUE(ExitedWith(run->Status(), 8)) << ReadFileText(runErr);
      EXPECT_EQ(ReadFileText(runErr).find("restarting in"), std::string::npos) << ReadFileText(runErr);
    }
  }
}

// In serve mode a service runs until it is stopped: the first stager exits 0 by itself (a stand-in
// that then runs the real stager), the second is killed, and each time a new generation starts; the
// stop asked of stager-run is the only end it takes. Every run got --serve.
TEST_F(SupervisorEndToEnd, ServeModeRestartsAfterAnyEndButTheStopItWasAskedFor) {
  const std::string marker = dir.File("serve.first");
  const std::string argsFile = dir.File("serve.args");
  const std::string stager = dir.WriteFile(
      "serve.sh", "#!/bin/sh\necho \" $* \" >> " + argsFile + "\nif [ ! -e " + marker + " ]; then\n  : > " + marker +
                      "\n  exit 0\nfi\nexec " + BuiltProgram("stager") + " \"$@\"\n");
  ASSERT_EQ(chmod(stager.c_str(), 0700), 0);
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1));
  auto run = StartRun("run", {}, "serve = yes\nstager = " + stager + "\n");
  ASSERT_TRUE(WaitForRunLine("stager of generation 1 exited with status 0")) << ReadFileText(runErr);
  ASSERT_TRUE(WaitForRunLine("generation 2 ready")) << ReadFileText(runErr);
  ASSERT_EQ(kill(LastStagerPid(), SIGKILL), 0);
  ASSERT_TRUE(WaitForRunLine("stager of generation 2 killed by signal 9")) << ReadFileText(runErr);
  ASSERT_TRUE(WaitForRunLine("generation 3 ready")) << ReadFileText(runErr);
  // Generation 2 goes once it is known to hold no record, or once generation 3 has replayed it.
  ASSERT_TRUE(WaitForRunLine("generation 2 removed: ")) << ReadFileText(runErr);
  StopCleanly(*run);
  const std::string err = ReadFileText(runErr);
  EXPECT_EQ(err.find("generation 4"), std::string::npos) << err;
  const std::vector<std::string> runs = ReadLines(argsFile);
  ASSERT_EQ(runs.size(), 3u);
  for (const std::string& args : runs) EXPECT_NE(args.find(" --serve "), std::string::npos) << args;
}

// A service with acknowledged feeds: the stager is killed in the middle of a feed, while it holds
// records it has not acknowledged (it was stopped before they came), and stager-run starts the next
// generation. With --retry the feeder connects to it and sends those records again: every record lands
// in the database once. Without, the feeder ends saying how many were not acknowledged, and exactly the
// acknowledged ones land. The feeder is held stopped from the kill until the next generation is ready,
// so its attempts to connect again do not race the restart.
TEST_F(SupervisorEndToEnd, AcknowledgedFeedOutlivesAKilledStagerOnlyWithRetry) {
  struct Case {
    const char* name;
    std::vector<std::string> feedOptions;
    int feedStatus;
    size_t rows;
  };
  const std::vector<Case> cases = {
      {"retry", {"--acks", "--retry", "5"}, 0, 2000},
      {"no retry", {"--acks"}, 4, 1000},
  };
  const std::vector<std::string> first = MakeRecords(0, 1000, 40, 100);
  const std::vector<std::string> second = MakeRecords(1000, 1000, 40, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.feedStatus == 0 ? "retry" : "once";
    dataDir = dir.File("data-" + name);
    SinkStore store(kSqlite, dir, name + ".db");
    ASSERT_TRUE(store.Ready()) << store.Error();
    std::vector<std::string> storeArgs = store.SinkArgs();
    storeArgs.push_back("--ack");
    auto sink = StartSink(dir, name + "-sink", shipPorts.Port(0), shipPorts.Port(1), storeArgs);
    auto run = StartRun(name + "-run", {}, "serve = yes\nfeed-acks = yes\nship-acks = yes\n");
    ASSERT_TRUE(WaitForRunLine("generation 1 ready")) << ReadFileText(runErr);
    OpenFeed feed(dir, name + "-feed", ports, c.feedOptions);
    const std::string feedErr = dir.File(name + "-feed.err");
    feed.Send(first);
    ASSERT_TRUE(WaitForFileText(feedErr, ", 1000 acknowledged\n", kTimeoutSeconds)) << ReadFileText(feedErr);
    const pid_t stager = LastStagerPid();
    ASSERT_EQ(kill(stager, SIGSTOP), 0);
    feed.Send(second);
    ASSERT_TRUE(WaitForFileText(feedErr, "stager-feed: 2000 records, ", kTimeoutSeconds)) << ReadFileText(feedErr);
    ASSERT_EQ(kill(feed.Process().Pid(), SIGSTOP), 0);
    ASSERT_EQ(kill(stager, SIGKILL), 0);
    ASSERT_TRUE(WaitForRunLine("generation 2 ready")) << ReadFileText(runErr);
    ASSERT_EQ(kill(feed.Process().Pid(), SIGCONT), 0);
    feed.Close();
    const std::string err = ReadFileText(feedErr);
    EXPECT_TRUE(ExitedWith(feed.Process().Status(), c.feedStatus)) << err;
    if (c.feedStatus == 0) {
      EXPECT_NE(err.find("stager-feed: connected to the stager again; sending the 1000 records not acknowledged"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("stager-feed: all 2000 records acknowledged; 1000 sent again on 1 new connections"),
                std::string::npos)
          << err;
    } else {
      EXPECT_NE(err.find("stager-feed: 1000 of 2000 records were not acknowledged: "), std::string::npos) << err;
      EXPECT_NE(err.find("; the first 1000 were, so feed the rest again"), std::string::npos) << err;
    }
    StopCleanly(*run);
    const std::string rows = std::to_string(c.rows);
    EXPECT_TRUE(WaitUntil([&] { return store.Value("SELECT count(*) FROM ticks") == rows; }, kTimeoutSeconds, 10));
    EXPECT_EQ(store.Value("SELECT count(*) FROM (SELECT DISTINCT series, time FROM ticks) AS pairs"), rows);
    EXPECT_EQ(store.Value("SELECT min(volume) || ' ' || max(volume) FROM ticks"), "0 " + std::to_string(c.rows - 1));
    sink->Kill(SIGTERM);
    ASSERT_TRUE(sink->Wait(kTimeoutSeconds));
  }
}

TEST_F(SupervisorEndToEnd, TellsTheServiceManagerReadyReloadingAndStopping) {
  const std::vector<std::string> names = {"@stager-run-test-" + std::to_string(getpid()), dir.File("notify")};
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifySocket manager(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    auto run = StartRun("run", {});
    unsetenv("NOTIFY_SOCKET");
    ASSERT_EQ(manager.Next(), "READY=1");
    EXPECT_NE(ReadFileText(runErr).find(kReadyLine), std::string::npos) << ReadFileText(runErr);
    // The stager does not speak for the service, so it is not told the socket.
    for (const std::string& variable : ProcStrings(LastStagerPid(), "environ")) {
      EXPECT_NE(variable.rfind("NOTIFY_SOCKET=", 0), 0u) << variable;
    }
    WriteConfig("run", ports, 2 * kWindowSeconds);
    run->Kill(SIGHUP);
    ASSERT_EQ(manager.Next(), "RELOADING=1");
    ASSERT_EQ(manager.Next(), "READY=1");
    EXPECT_NE(ReadFileText(runErr).find("stager-run: generation 2 ready"), std::string::npos) << ReadFileText(runErr);
    run->Kill(SIGTERM);
    ASSERT_EQ(manager.Next(), "STOPPING=1");
    ASSERT_TRUE(run->Wait(kTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(run->Status(), 0)) << ReadFileText(runErr);
  }
}

#if STAGER_WITH_NATS
// A service that owns a partition of a NATS stream: its stager is paused past the lease's validity, so
// once it runs again it finds the lease gone and ends fenced (status 4), keeping its files. stager-run
// starts the next generation, which replays them and takes the partition over again once the lease
// has expired, reading on from the last floor. Every record fed, before and after, lands in the
// database once.
TEST_F(SupervisorEndToEnd, NatsOwnerFencedByAPauseIsStartedAgainAndLosesNothing) {
  constexpr int kRecords = 2000;
  constexpr double kLeaseValiditySeconds = 16;
  NatsCluster cluster(dir);
  ASSERT_TRUE(cluster.Ready());
  const std::string stream = FreshStreamName();
  // Records 100 microseconds apart over 40 series, from kStartMicros + first * 100.
  auto produce = [&](const std::string& name, int first, bool create) {
    std::vector<std::string> args = {SpecPath(),
                                     "--nats",
                                     cluster.Urls(),
                                     "--stream",
                                     stream,
                                     "--partitions",
                                     "1",
                                     "--synthetic",
                                     std::to_string(kRecords),
                                     "--series",
                                     "40",
                                     "--start",
                                     std::to_string(kStartMicros + first * 100L),
                                     "--step",
                                     "100",
                                     "--quiet"};
    if (create) args.insert(args.end(), {"--create-stream", "--replicas", "3"});
    ChildProcess feed(BuiltProgram("stager-feed"), args, dir.File(name + ".out"), dir.File(name + ".err"));
    ASSERT_TRUE(feed.Wait(kTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(feed.Status(), 0)) << ReadFileText(dir.File(name + ".err"));
  };
  produce("before", 0, true);
  SinkStore store(kSqlite, dir, "nats.db");
  ASSERT_TRUE(store.Ready()) << store.Error();
  std::vector<std::string> storeArgs = store.SinkArgs();
  storeArgs.push_back("--ack");
  auto sink = StartSink(dir, "sink", shipPorts.Port(0), shipPorts.Port(1), storeArgs);
  auto run = StartRun("run", {"--restart"},
                      "nats = " + cluster.Urls() + "\nstream = " + stream +
                          "\npartitions = 1\nown = 0\nstager-id = service\nship-acks = yes\n");
  ASSERT_TRUE(WaitForRunLine("generation 1 ready")) << ReadFileText(runErr);
  ASSERT_TRUE(WaitForFileText(runErr, "TNats: Partition 0 taken:", kTimeoutSeconds)) << ReadFileText(runErr);

  const pid_t first = LastStagerPid();
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  const double pausedAt = MonotonicSeconds();
  // Past the validity by the clock the test reads: the stager cannot have renewed meanwhile.
  ASSERT_TRUE(
      WaitUntil([&] { return MonotonicSeconds() - pausedAt > kLeaseValiditySeconds + 1; }, kTimeoutSeconds, 100));
  ASSERT_EQ(kill(first, SIGCONT), 0);
  ASSERT_TRUE(WaitForRunLine("stager of generation 1 exited with status 4")) << ReadFileText(runErr);
  ASSERT_TRUE(WaitForRunLine("generation 2 ready")) << ReadFileText(runErr);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string err = ReadFileText(runErr);
        const size_t again = err.find("stager-run: generation 2 ready");
        return again != std::string::npos && err.find("TNats: Partition 0 taken:", again) != std::string::npos;
      },
      kTimeoutSeconds, 50))
      << ReadFileText(runErr);
  produce("after", kRecords, false);
  // The stager has taken the last record (series 39) once a query finds it; the stop then ships it.
  const std::string last = std::to_string(kStartMicros + (2 * kRecords - 1) * 100L);
  ASSERT_TRUE(WaitUntil(
      [&] {
        ChildProcess query(
            BuiltProgram("stager-query"),
            {SpecPath(), "127.0.0.1", std::to_string(ports.query1), std::to_string(ports.query2), "s39", last, last},
            dir.File("query.out"), dir.File("query.err"));
        return query.Wait(kTimeoutSeconds) && ReadLines(dir.File("query.out")).size() == 1;
      },
      kTimeoutSeconds, 50))
      << ReadFileText(dir.File("query.err")) << ReadFileText(runErr);
  StopCleanly(*run);
  const std::string all = std::to_string(2 * kRecords);
  EXPECT_TRUE(WaitUntil([&] { return store.Value("SELECT count(*) FROM ticks") == all; }, kTimeoutSeconds, 10))
      << store.Value("SELECT count(*) FROM ticks") << "\n"
      << ReadFileText(runErr);
  EXPECT_EQ(store.Value("SELECT count(DISTINCT time) FROM ticks"), all);
  const std::string err = ReadFileText(runErr);
  EXPECT_NE(err.find("TNats: Lease lost: partition 0 of stream " + stream), std::string::npos) << err;
}
#endif  // STAGER_WITH_NATS

}  // namespace
