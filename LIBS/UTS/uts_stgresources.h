// Resource-usage samples and the one statistics line that reports the cost between two of them, written
// by the organizer and the shipper threads.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

// The process's CPU times and the wall clock at one moment.
struct suts_StgUsageSample {
  struct rusage usage;
  struct timeval clock;
  void Take();  // getrusage for the process, gettimeofday
};

// Writes "%s: utime %ld us, stime %ld us, etime %ld us, MaxRSS %ld kB  \n" to standard error with the
// label, the user, system and wall-clock time from first to second, and second's maximum resident size,
// then flushes standard error (the line ends what its caller began on it).
void suts_StgPrintUsage(const char* label, const suts_StgUsageSample& first, const suts_StgUsageSample& second);
