// stager-run: runs the stager as a service on a data directory of numbered generations, recovering what
// an earlier run left there, passing stop signals on, taking new settings on SIGHUP, and with --restart
// starting it again after a failure. Only one stager-run (and its stager) uses a data directory at a
// time.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "peer_exit.h"
#include "peer_version.h"
#include "run_config.h"
#include "run_log.h"
#include "run_notify.h"
#include "run_supervisor.h"

namespace {

constexpr const char kLockName[] = "stager-run.lock";
// How long a start waits for an earlier stager-run's stager to end: it stops gracefully when its
// supervisor dies, shipping what it holds, which may take as long as a service manager's stop.
constexpr int kLockWaitTenths = 1200;

// Takes the data directory's lock. The descriptor is left open across exec on purpose: the stager holds
// the lock too, so a new stager-run never starts while an old stager still runs.
bool LockDataDir(const std::string& dataDir) {
  const std::string path = dataDir + "/" + kLockName;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    RunSay("cannot open the lock %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  for (int tenth = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; ++tenth) {
    if (errno != EWOULDBLOCK) {
      RunSay("cannot lock %s: %s", path.c_str(), strerror(errno));
      return false;
    }
    if (tenth == 0) RunSay("waiting for %s: another stager-run or its stager uses %s", path.c_str(), dataDir.c_str());
    if (tenth == kLockWaitTenths) {
      RunSay("%s is still in use; stop the other stager-run first", dataDir.c_str());
      return false;
    }
    struct timespec tenthOfASecond = {0, 100 * 1000 * 1000};
    nanosleep(&tenthOfASecond, nullptr);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (PeerVersionAsked("stager-run", argc, argv)) return kPeerExitOk;
  RunNotifyTakeSocket();
  RunConfig config;
  switch (RunReadConfig(argc, argv, config)) {
    case kRunConfigHelp: fputs(kRunUsage, stdout); return kPeerExitOk;
    case kRunConfigBad: return kPeerExitUsage;
    default: break;
  }
  // A closed standard error must not kill the supervisor while its stager runs.
  signal(SIGPIPE, SIG_IGN);
  RunSignals signals;
  if (!signals.Ok()) return kPeerExitFailure;
  Supervisor supervisor(argc, argv, config, signals);
  if (!supervisor.CanRunStager()) return kPeerExitFailure;
  if (!Generations(config.dataDir).EnsureDataDir() || !LockDataDir(config.dataDir)) return kPeerExitFailure;
  return supervisor.Run();
}
