// The supervisor's policy (see run_supervisor.h).
#include "run_supervisor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "peer_exit.h"
#include "run_log.h"
#include "run_notify.h"
#include "utl_clock.h"

namespace {

// Runs the stager over and over, giving each run a new generation and feeding it what an earlier
// one left. Run calls StartOnce, which tidies the data directory, replays older generations in
// private runs while two or more hold records, and then makes the live run. The watchers remove a
// replayed generation from inside RunStager's loop, at the moment the stager reports the replay
// done. Exit statuses travel back through reference parameters, while StartResult only tells
// whether a run took place. The shared RunSignals remembers the first stop signal, which ends both
// the replays and the restarts.
constexpr int kPrivatePorts = 4;  // data and query pairs
constexpr const char kStopBeforeRemovalHook[] = "STAGER_RUN_TEST_STOP_BEFORE_REMOVAL";

// The stager installed beside this program.
std::string StagerBesideMe() {
  char self[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink writes no terminator, so the length it returns sets the end of the path. The fallback
  // is a bare name, which execv looks up in the working directory and not in PATH.
  if (len <= 0) return "stager";
  std::string path(self, static_cast<size_t>(len));
  return path.substr(0, path.rfind('/') + 1) + "stager";
}

// Free loopback ports, all different: bound together to port 0, read back, then released.
bool FreeLoopbackPorts(std::vector<long>& ports) {
  std::vector<int> socks;
  bool good = true;
  for (int i = 0; i < kPrivatePorts && good; ++i) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    good = sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    // Each socket stays open until all ports are known; closed earlier, its port could be handed
    // out again to the next one. A socket whose bind failed is kept here too, so that it gets
    // closed below.
    if (sock >= 0) socks.push_back(sock);
    if (good) ports.push_back(ntohs(addr.sin_port));
  }
  // Reported before the sockets are closed, since close may change errno.
  if (!good) RunSay("cannot find free loopback ports for a private replay: %s", strerror(errno));
  for (int sock : socks) close(sock);
  return good;
}

// The stager a configuration names.
std::string ProgramOf(const RunConfig& config) {
  return config.stagerProgram.empty() ? StagerBesideMe() : config.stagerProgram;
}

bool Runnable(const std::string& program) {
  if (access(program.c_str(), X_OK) == 0) return true;
  RunSay("cannot run the stager %s: %s (name it with --stager)", program.c_str(), strerror(errno));
  return false;
}

// Either run: SIGHUP reads the configuration again, and new settings end the run.
class ReloadingWatcher : public RunWatcher {
 public:
  explicit ReloadingWatcher(std::function<bool()> reloader) : reload(std::move(reloader)) {}
  bool OnHangup() override { return reload(); }

 private:
  std::function<bool()> reload;
};

// The live run: the old generation goes once the stager has replayed it.
class LiveWatcher : public ReloadingWatcher {
 public:
  LiveWatcher(std::function<bool()> reloader, Generations& dataDir, const Generation* replayed, unsigned long number)
      : ReloadingWatcher(std::move(reloader)), generations(dataDir), from(replayed), into(number) {}
  void OnReady() override {
    RunSay("generation %lu ready", into);
    RunNotify("READY=1");
  }
  bool OnReplayDone() override {
    if (from == nullptr) return false;
    // Test hook: stop here, so that a test can kill stager-run between a replay and the removal.
    if (getenv(kStopBeforeRemovalHook) != nullptr) {
      RunSay("test hook: stopped before removing generation %lu", from->number);
      raise(SIGSTOP);
    }
    // A failed removal loses nothing: the next start finds both generations and replays the older one.
    generations.Remove(*from, "replayed into generation " + std::to_string(into));
    return false;
  }

 private:
  Generations& generations;
  // Points into the caller's list of generations, which has to outlive the run.
  const Generation* from;
  unsigned long into;
};

// The private run: once its replay is done, the old generation goes and the run is stopped.
class PrivateWatcher : public ReloadingWatcher {
 public:
  PrivateWatcher(std::function<bool()> reloader, Generations& dataDir, const Generation& replayed, unsigned long number)
      : ReloadingWatcher(std::move(reloader)), generations(dataDir), from(replayed), into(number) {}
  bool OnReplayDone() override {
    generations.Remove(from, "replayed into generation " + std::to_string(into));
    RunSay("stopping the private replay run of generation %lu", into);
    return true;
  }

 private:
  Generations& generations;
  const Generation& from;
  unsigned long into;
};

void SayHowItEnded(unsigned long generation, const RunOutcome& outcome) {
  if (WIFSIGNALED(outcome.waitStatus)) {
    RunSay("stager of generation %lu killed by signal %d (%s) after %.1f s", generation, WTERMSIG(outcome.waitStatus),
           strsignal(WTERMSIG(outcome.waitStatus)), outcome.seconds);
  } else {
    RunSay("stager of generation %lu exited with status %d after %.1f s", generation, ShellStatus(outcome.waitStatus),
           outcome.seconds);
  }
}

// What a SIGHUP during a run does with new settings.
constexpr const char kStopToReload[] = "stopping the stager to start a new generation with them";

}  // namespace

Supervisor::Supervisor(int argc, char** argv, const RunConfig& runConfig, RunSignals& handled)
    : argCount(argc),
      argValues(argv),
      config(runConfig),
      signals(handled),
      generations(runConfig.dataDir),
      program(ProgramOf(runConfig)) {}

std::vector<std::string> Supervisor::StagerArgs(const Generation& into, const Generation* from, bool privateRun) {
  std::vector<std::string> args;
  std::vector<long> ports = {config.dataPort1, config.dataPort2, config.queryPort1, config.queryPort2};
  if (privateRun) {
    ports.clear();
    if (!FreeLoopbackPorts(ports)) return {};
    args = {"--bind", "127.0.0.1"};
  } else {
    if (!config.bind.empty()) args.insert(args.end(), {"--bind", config.bind});
    if (!config.metrics.empty()) args.insert(args.end(), {"--metrics", config.metrics});
    // A private replay takes no lease: only the service's own run reads the stream.
    const std::vector<std::string> nats = RunNatsArgs(config);
    args.insert(args.end(), nats.begin(), nats.end());
  }
  if (config.syncIntervalMillis >= 0) {
    args.insert(args.end(), {"--sync-interval", std::to_string(config.syncIntervalMillis)});
  }
  if (config.shipAcks) args.push_back("--ship-acks");
  if (!config.maxBacklog.empty()) args.insert(args.end(), {"--max-backlog", config.maxBacklog});
  // The feeders' options: a private run has no feeder.
  if (!privateRun && config.serve) args.push_back("--serve");
  if (!privateRun && config.feedAcks) args.push_back("--feed-acks");
  args.insert(args.end(), {config.spec, into.path, config.shipHost, std::to_string(config.shipPort1),
                           std::to_string(config.shipPort2), std::to_string(ports[0]), std::to_string(ports[1]),
                           std::to_string(config.windowSeconds), std::to_string(ports[2]), std::to_string(ports[3])});
  if (from != nullptr) args.push_back(from->path);
  return args;
}

Supervisor::StartResult Supervisor::ReplayPrivately(const Generation& old, int& status) {
  Generation into;
  if (!generations.Create(into)) return kCannotRun;
  const std::vector<std::string> args = StagerArgs(into, &old, true);
  if (args.empty()) return kCannotRun;
  RunSay("generation %lu started, replaying generation %lu in a private run: newer generations hold records too",
         into.number, old.number);
  PrivateWatcher watcher([this] { return Reload(kStopToReload); }, generations, old, into.number);
  RunOutcome outcome;
  reloaded = false;
  if (!RunStager(program, args, signals, watcher, outcome)) return kCannotRun;
  SayHowItEnded(into.number, outcome);
  status = ShellStatus(outcome.waitStatus);
  if (!outcome.replayDone && !generations.Remove(into, "its replay did not finish")) return kCannotRun;
  return kRan;
}

Supervisor::StartResult Supervisor::StartOnce(int& status, bool& stayedUp) {
  stayedUp = false;
  std::vector<Generation> withRecords;
  for (;;) {
    if (!generations.Tidy(withRecords)) return kCannotRun;
    if (withRecords.size() < 2) break;
    if (ReplayPrivately(withRecords.front(), status) != kRan) return kCannotRun;
    if (status != 0 || signals.StopSignal() != 0) return kRan;
  }
  const Generation* from = withRecords.empty() ? nullptr : &withRecords.front();
  Generation into;
  if (!generations.Create(into)) return kCannotRun;
  if (from != nullptr) {
    RunSay("generation %lu started, replaying generation %lu", into.number, from->number);
  } else {
    RunSay("generation %lu started, fresh", into.number);
  }
  LiveWatcher watcher([this] { return Reload(kStopToReload); }, generations, from, into.number);
  RunOutcome outcome;
  reloaded = false;
  if (!RunStager(program, StagerArgs(into, from, false), signals, watcher, outcome)) return kCannotRun;
  SayHowItEnded(into.number, outcome);
  status = ShellStatus(outcome.waitStatus);
  stayedUp = outcome.ready && outcome.seconds >= config.backoffLimitSeconds;
  if (from != nullptr && !outcome.replayDone && !generations.Remove(into, "its replay did not finish")) {
    return kCannotRun;
  }
  return kRan;
}

Supervisor::PauseEnd Supervisor::Pause(double seconds) {
  const double until = sutl_MonotonicSeconds() + seconds;
  double left = seconds;
  while (left > 0) {
    struct pollfd ready = {signals.Fd(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left * 1000) + 1) > 0) {
      bool reload = false;
      while (int signal = signals.Take()) {
        if (signal == SIGHUP) {
          reload = true;
        } else if (signal != SIGCHLD) {
          signals.NoteStop(signal);
        }
      }
      if (signals.StopSignal() != 0) return kStopped;
      if (reload && Reload("starting a new generation with them now")) return kReloaded;
    }
    left = until - sutl_MonotonicSeconds();
  }
  return kWaited;
}

bool Supervisor::Reload(const char* then) {
  RunConfig fresh;
  if (RunReadConfig(argCount, argValues, fresh) != kRunConfigOk) return false;  // each refusal was reported
  const char* source = config.configFile.empty() ? "the command line" : config.configFile.c_str();
  if (fresh == config) {
    RunSay("SIGHUP: the settings in %s are unchanged; running on", source);
    return false;
  }
  if (fresh.dataDir != config.dataDir) {
    RunSay("SIGHUP: %s names the data directory %s; stager-run keeps %s until it is started again", source,
           fresh.dataDir.c_str(), config.dataDir.c_str());
    return false;
  }
  // The stager would refuse an unreadable specification with a usage error, which ends stager-run.
  if (access(fresh.spec.c_str(), R_OK) != 0) {
    RunSay("SIGHUP: cannot read the record specification %s named in %s: %s; running on as before", fresh.spec.c_str(),
           source, strerror(errno));
    return false;
  }
  const std::string freshProgram = ProgramOf(fresh);
  if (!Runnable(freshProgram)) return false;
  config = fresh;
  program = freshProgram;
  reloaded = true;
  RunNotify("RELOADING=1");
  RunSay("SIGHUP: new settings read from %s; %s", source, then);
  return true;
}

bool Supervisor::CanRunStager() const { return Runnable(program); }

int Supervisor::Run() {
  double backoff = config.backoffInitialSeconds;
  for (;;) {
    int status = 0;
    bool stayedUp = false;
    if (StartOnce(status, stayedUp) != kRan) return kPeerExitFailure;
    // What the run left: a generation without records goes now, whatever comes next.
    std::vector<Generation> left;
    if (!generations.Tidy(left)) return kPeerExitFailure;
    // A stop signal stager-run received (and passed on, or held back while the stager stopped already)
    // ends it; the stager's own end, even by SIGINT (its internal-error report), is a failure. A
    // service runs until it is stopped: in serve mode even a clean exit is restarted. A usage error
    // would only come again.
    const bool stopped = signals.StopSignal() != 0;
    if (reloaded && !stopped) {
      backoff = config.backoffInitialSeconds;
      continue;
    }
    const bool restart = config.serve || (config.restart && status != kPeerExitOk);
    if (stopped || !restart || status == kPeerExitUsage) {
      if (!left.empty()) RunSay("generation %lu holds records; the next start replays it", left.back().number);
      return status;
    }
    if (stayedUp) backoff = config.backoffInitialSeconds;
    RunSay("restarting in %.3g s (back-off; the next wait doubles, up to %.3g s)", backoff, config.backoffLimitSeconds);
    switch (Pause(backoff)) {
      case kStopped:
        RunSay("stopped while waiting to restart; the next start recovers what is left");
        return kPeerExitOk;
      case kReloaded: backoff = config.backoffInitialSeconds; continue;
      case kWaited: break;
    }
    backoff = std::min(backoff * 2, config.backoffLimitSeconds);
  }
}
