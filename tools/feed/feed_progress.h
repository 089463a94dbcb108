// Counting what stager-feed has sent, with a progress line on standard error at most once a second and
// a final line with the totals and the rate.
#pragma once

#include <stddef.h>

class FeedProgress {
 public:
  explicit FeedProgress(bool showLines);

  // Starts the clock of the rate.
  void Start();
  void Add(long addedRecords, long addedFrames, size_t addedBytes);
  // "stager-feed: VERB N records in F frames (B bytes) in S s, R records/s".
  void PrintTotals(const char* verb) const;
  // The records counted so far.
  long Records() const { return records; }

 private:
  static constexpr long kRecordsBetweenClockReads = 65536;
  double Elapsed() const;

  bool showProgress;
  double started = 0;
  double lastShown = 0;
  long sinceClockRead = 0;
  long records = 0;
  long frames = 0;
  size_t bytes = 0;
};
