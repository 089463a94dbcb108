// Progress and totals of stager-feed.
#include "feed_progress.h"

#include <stdio.h>

#include "utl_clock.h"

namespace {

constexpr double kSecondsBetweenProgressLines = 1.0;

}  // namespace

FeedProgress::FeedProgress(bool showProgress) : showProgress_(showProgress) {}

void FeedProgress::Start() {
  started_ = sutl_MonotonicSeconds();
  lastShown_ = started_;
}

double FeedProgress::Elapsed() const { return sutl_MonotonicSeconds() - started_; }

void FeedProgress::Add(long records, long frames, size_t bytes) {
  records_ += records;
  frames_ += frames;
  bytes_ += bytes;
  sinceClockRead_ += records + frames;
  if (!showProgress_ || sinceClockRead_ < kRecordsBetweenClockReads) return;
  sinceClockRead_ = 0;
  double now = sutl_MonotonicSeconds();
  if (now - lastShown_ < kSecondsBetweenProgressLines) return;
  lastShown_ = now;
  double seconds = now - started_;
  fprintf(stderr, "stager-feed: %ld records, %ld frames, %.1f s, %.0f records/s\n", records_, frames_, seconds,
          records_ / seconds);
}

void FeedProgress::PrintTotals(const char* verb) const {
  double seconds = Elapsed();
  fprintf(stderr, "stager-feed: %s %ld records in %ld frames (%zu bytes) in %.3f s, %.0f records/s\n", verb, records_,
          frames_, bytes_, seconds, seconds > 0 ? records_ / seconds : 0.0);
}
