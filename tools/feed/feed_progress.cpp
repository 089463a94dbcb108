// Progress and totals of stager-feed.
#include "feed_progress.h"

#include <stdio.h>
#include <time.h>

namespace {

constexpr double kSecondsBetweenProgressLines = 1.0;

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

}  // namespace

FeedProgress::FeedProgress(bool showProgress) : showProgress_(showProgress) {}

void FeedProgress::Start() {
  started_ = Now();
  lastShown_ = started_;
}

double FeedProgress::Elapsed() const { return Now() - started_; }

void FeedProgress::Add(long records, long frames, size_t bytes) {
  records_ += records;
  frames_ += frames;
  bytes_ += bytes;
  sinceClockRead_ += records + frames;
  if (!showProgress_ || sinceClockRead_ < kRecordsBetweenClockReads) return;
  sinceClockRead_ = 0;
  double now = Now();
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
