// Counting what stager-feed has sent, with a progress line on standard error at most once a second and
// a final line with the totals and the rate.
#pragma once

#include <stddef.h>

class FeedProgress {
 public:
  explicit FeedProgress(bool showProgress);

  // Starts the clock of the rate.
  void Start();
  void Add(long records, long frames, size_t bytes);
  // "stager-feed: VERB N records in F frames (B bytes) in S s, R records/s".
  void PrintTotals(const char* verb) const;

 private:
  static constexpr long kRecordsBetweenClockReads = 65536;
  double Elapsed() const;

  bool showProgress_;
  double started_ = 0;
  double lastShown_ = 0;
  long sinceClockRead_ = 0;
  long records_ = 0;
  long frames_ = 0;
  size_t bytes_ = 0;
};
