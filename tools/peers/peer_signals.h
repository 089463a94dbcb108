// The stop signals of the peer tools (SIGTERM, SIGINT, SIGHUP) and the one wait every blocking call of a
// tool goes through. The signals are blocked from the start of main and taken through a signal
// descriptor that each wait polls beside its own descriptor, so a signal that lands between two calls
// is seen by the next wait instead of being missed. SIGPIPE is ignored: a write to a closed peer or pipe
// is an EPIPE error that the tool reports.
#pragma once

#include <poll.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

// What a stop signal does to a tool.
enum class PeerStopMode {
  // The wait that sees it ends the process by that signal, as the signal's default action would
  // (stager-feed, stager-query).
  kEndAtOnce,
  // The first one makes every wait return kStopped, so the tool can finish (stager-sink prints its
  // totals); a second one ends the process at once.
  kFinishFirst,
};

class PeerSignals {
 public:
  // Blocks the stop signals, opens the descriptor that takes them and ignores SIGPIPE. Requires: called
  // first in main, before any thread starts. A failure is reported as "TOOL: ..." and ends the process
  // with kPeerExitError.
  PeerSignals(const char* tool, PeerStopMode stopMode);
  ~PeerSignals();
  PeerSignals(const PeerSignals&) = delete;
  PeerSignals& operator=(const PeerSignals&) = delete;

  // The descriptor a wait polls; readable when a stop signal is pending.
  int Fd() const { return fd; }
  // Whether a stop signal has arrived (kFinishFirst).
  bool Stopped() const { return stopSignal != 0; }
  // Takes the pending stop signals off the descriptor and acts on them as the mode says.
  void Take();

 private:
  int fd = -1;
  PeerStopMode mode;
  int stopSignal = 0;  // the first stop signal taken; 0 while none
};

// A point on the monotonic clock that a wait may not pass, or none.
class PeerDeadline {
 public:
  static PeerDeadline Never() { return PeerDeadline(); }
  static PeerDeadline AfterMillis(long millis);
  bool IsNever() const { return atNanos < 0; }
  bool Passed() const;
  // The milliseconds left as poll takes them, rounded up: -1 for none, 0 once passed.
  int PollMillis() const;
  // How long the wait was given, for messages: "5 s", "0.25 s".
  std::string LengthText() const;

 private:
  int64_t atNanos = -1;
  long lengthMillis = 0;
};

enum class PeerWaitEnd {
  kReady,     // fd is ready for the events, or has hung up or failed (the call that follows says which)
  kStopped,   // a stop signal arrived (signals given, kFinishFirst)
  kTimedOut,  // the deadline passed
  kFailed,    // poll failed; errno says why
};

// Waits until fd is ready for events (POLLIN or POLLOUT), a stop signal arrives or the deadline passes.
// fd -1 waits only for a stop or the deadline (a pause that a stop cuts short); signals null watches no
// signal.
[[nodiscard]] PeerWaitEnd PeerWait(PeerSignals* signals, int fd, short events, const PeerDeadline& deadline);

// One read of up to size bytes from fd once PeerWait finds it readable, so that a stop signal ends a
// read that would block; interrupted calls are retried. Returns what read returns: the count, 0 at the
// end, or -1 with errno set (EINTR when a stop signal came first, poll's errno when the wait failed).
[[nodiscard]] ssize_t PeerReadWhenReady(PeerSignals* signals, int fd, void* data, size_t size);
