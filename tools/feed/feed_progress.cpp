// Progress and totals of stager-feed.
#include "feed_progress.h"

#include <stdio.h>

#include "feed_options.h"
#include "utl_clock.h"
#include "utl_log.h"

namespace {

constexpr double kSecondsBetweenProgressLines = 1.0;

}  // namespace

FeedProgress::FeedProgress(bool showLines) : showProgress(showLines) {}

void FeedProgress::Start() {
  started = sutl_MonotonicSeconds();
  lastShown = started;
}

double FeedProgress::Elapsed() const { return sutl_MonotonicSeconds() - started; }

void FeedProgress::Add(long addedRecords, long addedFrames, size_t addedBytes) {
  records += addedRecords;
  frames += addedFrames;
  bytes += addedBytes;
  sinceClockRead += addedRecords + addedFrames;
  if (!showProgress || sinceClockRead < kRecordsBetweenClockReads) return;
  sinceClockRead = 0;
  double now = sutl_MonotonicSeconds();
  if (now - lastShown < kSecondsBetweenProgressLines) return;
  lastShown = now;
  double seconds = now - started;
  sutl_Log(sutl_LogLevel::kInfo, kFeedTool, "stager-feed: %ld records, %ld frames, %.1f s, %.0f records/s\n", records,
           frames, seconds, records / seconds);
}

void FeedProgress::PrintTotals(const char* verb) const {
  double seconds = Elapsed();
  sutl_Log(sutl_LogLevel::kInfo, kFeedTool,
           "stager-feed: %s %ld records in %ld frames (%zu bytes) in %.3f s, %.0f records/s\n", verb, records, frames,
           bytes, seconds, seconds > 0 ? records / seconds : 0.0);
}
