// Stop signals through a signal descriptor, and the wait that polls it beside a tool's own descriptor.
#include "peer_signals.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include "peer_exit.h"
#include "utl_log.h"

namespace {

// Turns SIGTERM, SIGINT and SIGHUP into input that poll can watch beside a tool's own descriptor
// and a deadline. The constructor blocks them and opens a signal descriptor; PeerWait polls it and
// hands a pending signal to Take. Take either ends the process by that signal or records it and
// restores the default actions, so that a second one ends the process.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int64_t kNanosPerMilli = 1000000;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr long kMillisPerSecond = 1000;

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kStopSignals) sigaddset(&set, signo);
  return set;
}

int64_t MonotonicNanos() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

// Gives the stop signals their default action again and lets them through, so the next one ends the
// process wherever it is.
void RestoreDefaultStop() {
  for (int signo : kStopSignals) signal(signo, SIG_DFL);
  const sigset_t set = StopSet();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

PeerSignals::PeerSignals(const char* tool, PeerStopMode stopMode) : mode(stopMode) {
  const sigset_t set = StopSet();
  // Blocking is needed because an unblocked signal would take its usual action instead of waiting
  // in the descriptor. SFD_NONBLOCK lets the loop in Take end once nothing is pending.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0 || (fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)) < 0) {
    sutl_Log(sutl_LogLevel::kError, tool, "%s: cannot take the stop signals through a signal descriptor: %s\n", tool,
             strerror(errno));
    exit(kPeerExitError);
  }
  signal(SIGPIPE, SIG_IGN);
}

PeerSignals::~PeerSignals() {
  if (fd >= 0) close(fd);
}

void PeerSignals::Take() {
  struct signalfd_siginfo info;
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int signo = static_cast<int>(info.ssi_signo);
    if (mode == PeerStopMode::kEndAtOnce || stopSignal != 0) {
      // Must come before raise: a signal that is still blocked would only become pending.
      RestoreDefaultStop();
      raise(signo);
      _exit(kPeerExitSignalBase + signo);  // not reached: the default action of a stop signal ends the process
    }
    stopSignal = signo;
    RestoreDefaultStop();
  }
}

PeerDeadline PeerDeadline::AfterMillis(long millis) {
  PeerDeadline deadline;
  deadline.atNanos = MonotonicNanos() + static_cast<int64_t>(millis) * kNanosPerMilli;
  deadline.lengthMillis = millis;
  return deadline;
}

std::string PeerDeadline::LengthText() const {
  char text[32];
  snprintf(text, sizeof text, "%g s", static_cast<double>(lengthMillis) / kMillisPerSecond);
  return text;
}

bool PeerDeadline::Passed() const { return !IsNever() && MonotonicNanos() >= atNanos; }

int PeerDeadline::PollMillis() const {
  if (IsNever()) return -1;
  const int64_t left = atNanos - MonotonicNanos();
  if (left <= 0) return 0;
  // Rounds up: 1200000 ns left gives 2 ms. Rounding down would wake poll early and spin on zero
  // timeouts until the deadline.
  const int64_t millis = (left + kNanosPerMilli - 1) / kNanosPerMilli;
  return millis > INT32_MAX ? INT32_MAX : static_cast<int>(millis);
}

ssize_t PeerReadWhenReady(PeerSignals* signals, int fd, void* data, size_t size) {
  for (;;) {
    switch (PeerWait(signals, fd, POLLIN, PeerDeadline::Never())) {
      case PeerWaitEnd::kReady: break;
      // Callers see a stop as EINTR, which cannot be mistaken for an interrupted read, since those
      // are retried below.
      case PeerWaitEnd::kStopped: errno = EINTR; return -1;
      case PeerWaitEnd::kTimedOut:  // a wait without a deadline does not time out
      case PeerWaitEnd::kFailed: return -1;
    }
    const ssize_t got = read(fd, data, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

PeerWaitEnd PeerWait(PeerSignals* signals, int fd, short events, const PeerDeadline& deadline) {
  while (true) {
    if (signals != nullptr && signals->Stopped()) return PeerWaitEnd::kStopped;
    // poll skips a negative descriptor, so without signals the second entry stays idle.
    struct pollfd ready[2] = {{fd, events, 0}, {signals != nullptr ? signals->Fd() : -1, POLLIN, 0}};
    const int n = poll(ready, 2, deadline.PollMillis());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PeerWaitEnd::kFailed;
    // Looked at before the tool's descriptor, so steady input cannot hold off a stop.
    if (signals != nullptr && ready[1].revents != 0) {
      signals->Take();
      continue;
    }
    // Hang-up and error events also count as ready; the caller's next read or send then meets the
    // condition itself.
    if (ready[0].revents != 0) return PeerWaitEnd::kReady;
    if (deadline.Passed()) return PeerWaitEnd::kTimedOut;
  }
}
