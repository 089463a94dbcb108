// The clock and the pause of the tests' wait loops: a deadline on the monotonic clock bounds each wait,
// and the pause only spaces out the looks at what another process writes.
#pragma once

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
