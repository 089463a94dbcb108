// The monotonic clock in milliseconds, for deadlines: it never jumps with changes of the wall clock.
#pragma once

#include <time.h>

inline long sutl_MonotonicMillis() {
  constexpr long kNanosPerMilli = 1000000;
  constexpr long kMillisPerSecond = 1000;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * kMillisPerSecond + now.tv_nsec / kNanosPerMilli;
}
