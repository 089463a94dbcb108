// Progress and totals of stager-feed.
#include "feed_progress.h"

#include <stdio.h>

#include "feed_options.h"
#include "utl_clock.h"
#include "utl_log.h"

namespace {

// Adds up records, frames and bytes, and logs a progress line when at least a second has passed
// since the last one. Without acknowledgements, Add itself decides when to print; with them, Add
// and Acknowledged only mark a change, and the waiting loop calls MillisToNextLine and ShowIfDue.
// Start must run first, since the rate and the first line are timed from it.
constexpr double kSecondsBetweenProgressLines = 1.0;
constexpr double kMillisPerSecond = 1000.0;

}  // namespace

FeedProgress::FeedProgress(bool showLines, FeedAckCounts acks) : showProgress(showLines), ackCounts(acks) {}

void FeedProgress::Start() {
  started = sutl_MonotonicSeconds();
  // Makes the first line due a full second after the start, so Show never divides by zero seconds.
  lastShown = started;
}

double FeedProgress::Elapsed() const { return sutl_MonotonicSeconds() - started; }

void FeedProgress::Add(long addedRecords, long addedFrames, size_t addedBytes) {
  records += addedRecords;
  frames += addedFrames;
  bytes += addedBytes;
  if (ackCounts == FeedAckCounts::kShown) {
    changed = true;
    return;
  }
  sinceClockRead += addedRecords + addedFrames;
  if (!showProgress || sinceClockRead < kRecordsBetweenClockReads) return;
  sinceClockRead = 0;
  double now = sutl_MonotonicSeconds();
  if (now - lastShown < kSecondsBetweenProgressLines) return;
  Show(now);
}

void FeedProgress::Acknowledged(long ackedRecords) {
  // A running total that replaces the old one, unlike the amounts given to Add.
  acknowledged = ackedRecords;
  changed = true;
}

void FeedProgress::ShowIfDue() {
  if (!showProgress || !changed) return;
  const double now = sutl_MonotonicSeconds();
  if (now - lastShown >= kSecondsBetweenProgressLines) Show(now);
}

long FeedProgress::MillisToNextLine() const {
  if (!showProgress || !changed) return -1;
  const double left = lastShown + kSecondsBetweenProgressLines - sutl_MonotonicSeconds();
  // The added 1 makes up for the fraction cut off: 0.2504 s left gives 251, so a wait does not end
  // just before the line is due.
  return left <= 0 ? 0 : static_cast<long>(left * kMillisPerSecond) + 1;
}

void FeedProgress::Show(double now) {
  lastShown = now;
  changed = false;
  double seconds = now - started;
  if (ackCounts == FeedAckCounts::kShown) {
    sutl_Log(sutl_LogLevel::kInfo, kFeedTool,
             "stager-feed: %ld records, %ld frames, %.1f s, %.0f records/s, %ld acknowledged\n", records, frames,
             seconds, records / seconds, acknowledged);
    return;
  }
  sutl_Log(sutl_LogLevel::kInfo, kFeedTool, "stager-feed: %ld records, %ld frames, %.1f s, %.0f records/s\n", records,
           frames, seconds, records / seconds);
}

void FeedProgress::PrintTotals(const char* verb) const {
  double seconds = Elapsed();
  sutl_Log(sutl_LogLevel::kInfo, kFeedTool,
           "stager-feed: %s %ld records in %ld frames (%zu bytes) in %.3f s, %.0f records/s\n", verb, records, frames,
           bytes, seconds, seconds > 0 ? records / seconds : 0.0);
}
