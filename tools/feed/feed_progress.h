// Counting what stager-feed has sent, with a progress line on standard error at most once a second and
// a final line with the totals and the rate. With acknowledgements, the progress line also says how
// many records the stager has acknowledged, and comes once a second whenever a count has changed, even
// while the input pauses.
#pragma once

#include <stddef.h>

// Whether the progress lines count acknowledged records.
enum class FeedAckCounts { kNone, kShown };

class FeedProgress {
 public:
  explicit FeedProgress(bool showLines, FeedAckCounts acks = FeedAckCounts::kNone);

  // Starts the clock of the rate.
  void Start();
  void Add(long addedRecords, long addedFrames, size_t addedBytes);
  // The records acknowledged so far (FeedAckCounts::kShown).
  void Acknowledged(long records);
  // With acknowledgements: prints the progress line when one is due.
  void ShowIfDue();
  // With acknowledgements: the milliseconds until a progress line is due, or -1 while none will be.
  long MillisToNextLine() const;
  // "stager-feed: VERB N records in F frames (B bytes) in S s, R records/s".
  void PrintTotals(const char* verb) const;
  // The records counted so far.
  long Records() const { return records; }

 private:
  static constexpr long kRecordsBetweenClockReads = 65536;
  double Elapsed() const;
  // "stager-feed: N records, F frames, S s, R records/s[, A acknowledged]".
  void Show(double now);

  bool showProgress;
  FeedAckCounts ackCounts;
  double started = 0;
  double lastShown = 0;
  long sinceClockRead = 0;
  long records = 0;
  long frames = 0;
  size_t bytes = 0;
  long acknowledged = 0;
  bool changed = false;  // a count changed since the last line (FeedAckCounts::kShown)
};
