// Stop signals: the signal thread and the hand-over of the log's state from the main thread.
#include "stg_signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "stg_exitstatus.h"
#include "utl_log.h"
#include "utl_thread.h"

namespace {

// Set before the signal thread starts, constant afterwards; the notice lives as long as the process.
sutl_StopNotice* stopNotice = nullptr;
const char* recoveryDirectory = nullptr;
// The second stop signal's number, 0 until one came. Written by the signal thread.
std::atomic<int> secondSignal{0};
// Written by the main thread (suts_StgLogWrittenOut).
std::atomic<bool> logWrittenOut{false};
// Taken by whichever thread ends the process first, so that the message is printed once.
std::atomic<bool> ending{false};

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

[[noreturn]] void EndBySecondSignal(int signo) {
  if (!ending.exchange(true)) {
    sutl_Log(sutl_LogLevel::kInfo, "TMain",
             "TMain: Second stop signal %d (%s) while shutting down: ending now; the recovery files stay in %s, "
             "replay them by naming it as RecoverFromPath\n",
             signo, strsignal(signo), recoveryDirectory);
  }
  _exit(kSignalExitStatusBase + signo);
}

void* RunSignalThread(void*) {
  const sigset_t signals = StopSignals();
  bool first = true;
  for (;;) {
    siginfo_t info;
    const int signo = sigwaitinfo(&signals, &info);
    if (signo < 0) continue;  // EINTR: another signal interrupted the wait
    if (signo == SIGHUP) {
      sutl_Log(sutl_LogLevel::kInfo, "TMain",
               "TMain: SIGHUP: nothing to reload, the stager takes its settings from its command line only; "
               "going on\n");
      continue;
    }
    if (first) {
      first = false;
      sutl_Log(sutl_LogLevel::kInfo, "TMain",
               "TMain: Stop signal %d (%s): taking no more records, shipping what is staged; a second signal "
               "ends at once with the recovery files kept\n",
               signo, strsignal(signo));
      stopNotice->Raise();
      continue;
    }
    secondSignal.store(signo);
    if (logWrittenOut.load()) EndBySecondSignal(signo);
  }
}

}  // namespace

sutl_StopNotice* suts_StgStartSignalWatch(const char* recoveryPath) {
  // Never deleted: the signal thread, which is never joined, may raise it while the process exits.
  stopNotice = new sutl_StopNotice;
  if (!stopNotice->IsOpen()) return nullptr;
  recoveryDirectory = recoveryPath;
  const sigset_t signals = StopSignals();
  int failed = pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  pthread_t thread;
  if (failed != 0) {
    errno = failed;
    return nullptr;
  }
  if (!sutl_StartThread("signal", thread, RunSignalThread, nullptr)) return nullptr;
  pthread_detach(thread);
  return stopNotice;
}

void suts_StgLogWrittenOut() {
  logWrittenOut.store(true);
  const int signo = secondSignal.load();
  if (signo != 0) EndBySecondSignal(signo);
}
