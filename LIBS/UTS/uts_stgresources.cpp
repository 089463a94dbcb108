// Resource-usage samples and their statistics line.
#include "uts_stgresources.h"

#include "utl_log.h"

namespace {

// Subtracts two samples field by field to get a span's cost in microseconds and logs it as one
// line; the peak resident size is not a difference.
constexpr long kMicrosPerSecond = 1000000;

// The microsecond part may be negative: from 1 s 900000 us to 2 s 100000 us gives 1000000 - 800000
// = 200000.
long MicrosBetween(const struct timeval& from, const struct timeval& to) {
  return (to.tv_sec - from.tv_sec) * kMicrosPerSecond + (to.tv_usec - from.tv_usec);
}

}  // namespace

void suts_StgUsageSample::Take() {
  getrusage(RUSAGE_SELF, &usage);
  gettimeofday(&clock, nullptr);
}

void suts_StgPrintUsage(const char* tag, const char* head, const suts_StgUsageSample& first,
                        const suts_StgUsageSample& second) {
  sutl_Log(sutl_LogLevel::kInfo, tag, "%s: utime %ld us, stime %ld us, etime %ld us, MaxRSS %ld kB  \n", head,
           MicrosBetween(first.usage.ru_utime, second.usage.ru_utime),
           MicrosBetween(first.usage.ru_stime, second.usage.ru_stime), MicrosBetween(first.clock, second.clock),
           second.usage.ru_maxrss);
}
