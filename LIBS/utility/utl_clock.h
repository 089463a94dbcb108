// The monotonic clock, for deadlines and durations: it never jumps with changes of the wall clock.
// Milliseconds for deadlines, nanoseconds for the durations the metrics report, seconds (with their
// fraction) for durations that are printed or compared with a configured number of seconds.
#pragma once

#include <stdint.h>
#include <time.h>

inline long sutl_MonotonicMillis() {
  constexpr long kNanosPerMilli = 1000000;
  constexpr long kMillisPerSecond = 1000;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * kMillisPerSecond + now.tv_nsec / kNanosPerMilli;
}

inline uint64_t sutl_MonotonicNanos() {
  constexpr uint64_t kNanosPerSecond = 1000000000;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

inline double sutl_MonotonicSeconds() {
  constexpr double kNanosPerSecond = 1e9;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / kNanosPerSecond;
}
