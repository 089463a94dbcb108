// Appends without a lock beside readers that hold the set's read lock, as the shipper and the query
// thread do: every walk from a loaded head must see whole entries, newest first, with nothing missing.
#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "utl_lock.h"
#include "uts_stgbucket.h"

namespace {

constexpr long kAppends = 20000;

// A heap value (over the 12 inline bytes) that spells its record's number, so a reader that sees the
// entry before its bytes were written finds the wrong text.
std::string ValueText(long n) { return "record-number-" + std::to_string(n); }

sutl_RawBytefield ValueOf(long n) {
  const std::string text = ValueText(n);
  sutl_RawBytefield value;
  value.Allocate(static_cast<int32_t>(text.size()));
  memcpy(value.Data(), text.data(), text.size());
  return value;
}

// One walk under the read lock: the entries must run from the newest down to record 0 without a gap,
// each with its own value. Returns how many entries the walk saw, or -1 at the first wrong one.
long CheckedWalk(suts_StgBucketSet& set) {
  sutl_ReadLock hold(suts_StgSetLock(set));
  const uintptr_t head = set.buckets[0].head.load(std::memory_order_acquire);
  long seen = 0;
  long expected = -1;
  for (suts_StgBucketWalk walk(head); !walk.AtEnd(); walk.Next()) {
    const suts_StgBucketEntry& entry = walk.Entry();
    if (expected == -1) expected = entry.time;
    const std::string text = ValueText(expected);
    if (entry.time != expected || entry.value.length != static_cast<int32_t>(text.size()) ||
        memcmp(entry.value.Data(), text.data(), text.size()) != 0) {
      return -1;
    }
    --expected;
    ++seen;
  }
  return expected == -1 ? seen : -1;
}

TEST(StgBucketAppendTest, ReadersSeeWholeEntriesWhileTheWriterAppendsWithoutLock) {
  suts_StgBucketArena arena;
  suts_StgBucketSet* set = suts_StgNewBucketSet();
  std::thread writer([set, &arena] {
    for (long n = 0; n < kAppends; ++n) suts_StgAppendEntry(set->buckets[0], arena, nullptr, n, ValueOf(n));
  });
  long seen = 0;
  long walks = 0;
  while (seen != kAppends) {
    seen = CheckedWalk(*set);
    ++walks;
    ASSERT_NE(seen, -1) << "walk " << walks << " saw a wrong or missing entry";
  }
  writer.join();
  suts_StgDeleteBucketSet(set);
}

}  // namespace
