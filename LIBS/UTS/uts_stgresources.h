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

// Longest head of a statistics line its callers build (the fixed text and a few numbers).
constexpr int kUsageHeadBytes = 128;

// Logs "%s: utime %ld us, stime %ld us, etime %ld us, MaxRSS %ld kB  \n" at info level for the thread
// tag ("TOrg", "TShp") with head (the caller's text before the colon), the user, system and wall-clock
// time from first to second, and second's maximum resident size, in one write, so that no other
// thread's line can land inside it.
void suts_StgPrintUsage(const char* tag, const char* head, const suts_StgUsageSample& first,
                        const suts_StgUsageSample& second);
