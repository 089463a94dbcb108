// The clock, the pause and the loop of the tests' waits: a deadline on the monotonic clock bounds each
// wait, and the pause only spaces out the looks at what another thread or process changes.
#pragma once

#include <sched.h>
#include <time.h>

// Seconds on the monotonic clock.
inline double MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Sleeps for millis milliseconds between two looks; never a means of synchronisation.
inline void PauseMillis(long millis) {
  timespec pause = {millis / 1000, (millis % 1000) * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

// Looks at condition() until it holds or timeoutSeconds pass; returns whether it held. Between two looks
// the thread pauses for pauseMillis milliseconds, or only yields when pauseMillis is 0 (for a condition
// that another thread of this process makes true).
template <class Condition>
bool WaitUntil(Condition condition, double timeoutSeconds, long pauseMillis) {
  const double deadline = MonotonicSeconds() + timeoutSeconds;
  while (!condition()) {
    if (MonotonicSeconds() > deadline) return false;
    if (pauseMillis > 0) {
      PauseMillis(pauseMillis);
    } else {
      sched_yield();
    }
  }
  return true;
}
