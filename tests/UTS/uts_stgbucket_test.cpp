// Tests of the staging store: chunked append, the tagged-word walk, retirement into pending segments, the
// arenas and their release, the window arithmetic, late records and advancing. Heap values are counted as
// their blocks come back to the free list, so a value that is not freed at its append shows in a count.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stderr_capture.h"
#include "utl_freelist.h"
#include "uts_stgbucket.h"
#include "uts_stgkeyindex.h"
#include "uts_stgwindow.h"

namespace {

constexpr long kWindow60s = 60000000;

// The text of record n's value: longer than the 12 inline bytes.
std::string ValueText(long n) { return "value-of-record-" + std::to_string(n); }

// A value with heap bytes that names its record.
sutl_RawBytefield HeapValue(long n) {
  std::string text = ValueText(n);
  sutl_RawBytefield value;
  value.Allocate(static_cast<int32_t>(text.size()));
  memcpy(value.Data(), text.data(), text.size());
  return value;
}

// The value blocks this thread has freed since the object was made: its free list of the values' size
// class is emptied first (the blocks are kept and handed back at the end), so every block held after
// that is a value freed since. Each HeapValue (17 to 18 bytes) falls in that one class.
class FreedValues {
 public:
  FreedValues() {
    while (sutl_FreeBlocksHeld(kValueBytes) > 0) taken.push_back(sutl_AllocateBlock(kValueBytes));
  }
  ~FreedValues() {
    for (void* block : taken) sutl_FreeBlock(block, kValueBytes);
  }
  size_t Count() const { return sutl_FreeBlocksHeld(kValueBytes); }

 private:
  static constexpr size_t kValueBytes = 17;
  std::vector<void*> taken;
};

long RecordOf(const suts_StgBucketEntry& entry) { return entry.time; }

// The times of the entries from start down to stop (exclusive), newest first.
std::vector<long> Walk(uintptr_t start, uintptr_t stop = kNoChunk) {
  std::vector<long> times;
  for (suts_StgBucketWalk walk(start, stop); !walk.AtEnd(); walk.Next()) times.push_back(RecordOf(walk.Entry()));
  return times;
}

std::vector<long> Range(long newest, long oldest) {
  std::vector<long> times;
  for (long t = newest; t >= oldest; --t) times.push_back(t);
  return times;
}

// Appends records first..last (time = record number) to one bucket, from arena.
void AppendRecords(suts_StgBucket& bucket, suts_StgBucketArena& arena, long first, long last) {
  for (long n = first; n <= last; ++n) suts_StgAppendEntry(bucket, arena, nullptr, n, HeapValue(n));
}

// The text a value spells.
std::string TextOf(const sutl_RawBytefield& value) {
  return std::string(reinterpret_cast<const char*>(value.Data()), static_cast<size_t>(value.length));
}

// What the shipper does with the newest pending segment: read the unshipped entries (each value must
// still spell its record), then let the segment go.
std::vector<long> ShipPendingSegment(suts_StgBucketSet& set) {
  suts_StgPendingSegment* segment = suts_StgPopPendingSegment(set);
  EXPECT_NE(segment, nullptr);
  if (segment == nullptr) return {};
  std::vector<long> times;
  for (suts_StgBucketWalk walk(segment->head, segment->shipped); !walk.AtEnd(); walk.Next()) {
    times.push_back(walk.Entry().time);
    EXPECT_EQ(TextOf(walk.Entry().value), ValueText(walk.Entry().time));
  }
  suts_StgReleasePendingSegment(segment);
  return times;
}

class BucketSetTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (set != nullptr) suts_StgDeleteBucketSet(set);
  }
  void AppendRecords(suts_StgBucket& bucket, long first, long last) { ::AppendRecords(bucket, arena, first, last); }
  void Retire(int element) { suts_StgRetireBucket(*set, element, arena); }

  suts_StgBucketArena arena;  // declared first: outlives the set
  suts_StgBucketSet* set = suts_StgNewBucketSet();
};

TEST_F(BucketSetTest, NewSetIsEmpty) {
  for (const suts_StgBucket& bucket : set->buckets) {
    EXPECT_EQ(bucket.head, kNoChunk);
    EXPECT_EQ(bucket.shipped, kNoChunk);
  }
  EXPECT_EQ(set->pending, nullptr);
  EXPECT_TRUE(Walk(set->buckets[0].head).empty());
}

// A bucket's first chunk holds kFirstChunkEntries (1) entries; the chunks after it hold seven: the 2nd
// entry starts the second chunk, the 8th fills it and the 9th starts the third.
TEST_F(BucketSetTest, FirstChunkHoldsOneEntryAndLaterChunksSeven) {
  suts_StgBucket& bucket = set->buckets[2];
  AppendRecords(bucket, 1, 1);
  auto* first = reinterpret_cast<suts_StgBucketChunk*>(bucket.head & ~kTagMask);
  EXPECT_EQ(bucket.head & kTagMask, 1u);
  EXPECT_EQ(first->capacity, kFirstChunkEntries);
  EXPECT_EQ(first->next, nullptr);

  AppendRecords(bucket, 2, 8);
  auto* second = reinterpret_cast<suts_StgBucketChunk*>(bucket.head & ~kTagMask);
  EXPECT_NE(second, first);
  EXPECT_EQ(bucket.head & kTagMask, 7u);
  EXPECT_EQ(second->capacity, kChunkEntries);
  EXPECT_EQ(second->next, first);
  EXPECT_EQ(suts_StgTaggedEntry(bucket.head)->time, 8);

  AppendRecords(bucket, 9, 9);
  auto* third = reinterpret_cast<suts_StgBucketChunk*>(bucket.head & ~kTagMask);
  EXPECT_EQ(bucket.head & kTagMask, 1u);
  EXPECT_EQ(third->next, second);
  EXPECT_EQ(Walk(bucket.head), Range(9, 1));
}

// A value longer than the inline bytes is copied into the arena and its heap block freed at once; an
// inline one stays in the entry.
TEST_F(BucketSetTest, AppendCopiesValueBytesIntoTheArenaAndFreesTheBlock) {
  FreedValues freed;
  sutl_RawBytefield value = HeapValue(42);
  unsigned char* bytes = value.HeapBytes();
  suts_StgAppendEntry(set->buckets[0], arena, &value, 42, value);
  EXPECT_EQ(freed.Count(), 1u);
  const suts_StgBucketEntry& entry = *suts_StgTaggedEntry(set->buckets[0].head);
  EXPECT_NE(entry.value.HeapBytes(), bytes);
  EXPECT_EQ(TextOf(entry.value), ValueText(42));
  EXPECT_EQ(entry.ref, &value);
  EXPECT_EQ(arena.Blocks(), 1u);

  sutl_RawBytefield small{};
  small.length = 3;
  memcpy(small.storage, "abc", 3);
  suts_StgAppendEntry(set->buckets[0], arena, nullptr, 43, small);
  EXPECT_EQ(TextOf(suts_StgTaggedEntry(set->buckets[0].head)->value), "abc");
}

// The shipper's marks: walking from head to shipped yields exactly the entries appended since.
TEST_F(BucketSetTest, WalkToShippedYieldsOnlyLaterEntries) {
  struct Case {
    long shippedAfter;
    long total;
  };
  for (Case c : {Case{3, 8}, Case{7, 8}, Case{7, 14}, Case{8, 9}, Case{13, 22}}) {
    suts_StgBucket& bucket = set->buckets[suts_StgWindowGeometry::ElementOf(c.shippedAfter)];
    AppendRecords(bucket, 1, c.shippedAfter);
    bucket.shipped = bucket.head;
    EXPECT_TRUE(Walk(bucket.head, bucket.shipped).empty());
    AppendRecords(bucket, c.shippedAfter + 1, c.total);
    EXPECT_EQ(Walk(bucket.head, bucket.shipped), Range(c.total, c.shippedAfter + 1))
        << "shipped after " << c.shippedAfter << " of " << c.total;
    Retire(suts_StgWindowGeometry::ElementOf(c.shippedAfter));
    EXPECT_EQ(ShipPendingSegment(*set), Range(c.total, c.shippedAfter + 1));
  }
}

TEST_F(BucketSetTest, RetiringEmptyBucketChangesNothing) {
  Retire(3);
  EXPECT_EQ(set->buckets[3].head, kNoChunk);
  EXPECT_EQ(set->pending, nullptr);
}

TEST_F(BucketSetTest, RetiringAllShippedBucketLeavesNoSegment) {
  AppendRecords(set->buckets[1], 1, 15);
  set->buckets[1].shipped = set->buckets[1].head;
  Retire(1);
  EXPECT_EQ(set->buckets[1].head, kNoChunk);
  EXPECT_EQ(set->buckets[1].shipped, kNoChunk);
  EXPECT_EQ(set->pending, nullptr);
  EXPECT_EQ(arena.PendingSegments(), 0);
}

// A partly shipped bucket becomes a pending segment, made in the bucket's arena and counted there,
// holding exactly its unshipped entries; letting it go counts it off again.
TEST_F(BucketSetTest, RetiringPartlyShippedBucketLeavesPendingSegment) {
  for (long shippedAfter : {0L, 1L, 2L, 7L, 8L, 9L, 15L, 16L}) {
    suts_StgBucket& bucket = set->buckets[4];
    AppendRecords(bucket, 1, shippedAfter);
    if (shippedAfter > 0) bucket.shipped = bucket.head;
    AppendRecords(bucket, shippedAfter + 1, shippedAfter + 10);
    Retire(4);
    EXPECT_EQ(bucket.head, kNoChunk);
    EXPECT_EQ(bucket.shipped, kNoChunk);
    ASSERT_NE(set->pending, nullptr);
    EXPECT_EQ(set->pending->next, nullptr);
    EXPECT_EQ(set->pending->arena, &arena);
    EXPECT_EQ(arena.PendingSegments(), 1);
    EXPECT_EQ(ShipPendingSegment(*set), Range(shippedAfter + 10, shippedAfter + 1)) << "shipped after " << shippedAfter;
    EXPECT_EQ(arena.PendingSegments(), 0);
  }
}

TEST_F(BucketSetTest, NewSegmentsArePushedAtTheFront) {
  AppendRecords(set->buckets[0], 1, 2);
  Retire(0);
  AppendRecords(set->buckets[1], 3, 4);
  Retire(1);
  EXPECT_EQ(ShipPendingSegment(*set), Range(4, 3));
  EXPECT_EQ(ShipPendingSegment(*set), Range(2, 1));
}

// Every heap block handed to an append is freed by it, whatever becomes of the entry later; deleting
// the set lets go of its pending segments, so that their arenas may be freed.
TEST_F(BucketSetTest, DeletingLetsGoOfPendingSegments) {
  FreedValues freed;
  AppendRecords(set->buckets[0], 1, 9);
  set->buckets[0].shipped = set->buckets[0].head;
  AppendRecords(set->buckets[0], 10, 12);
  EXPECT_EQ(freed.Count(), 1u);  // each append freed its block, which the next value took again
  Retire(0);                     // 10 ... 12 pending
  AppendRecords(set->buckets[3], 31, 31);
  AppendRecords(set->buckets[2], 32, 40);
  Retire(2);  // nothing shipped: 32 ... 40 pending
  EXPECT_EQ(freed.Count(), 1u);
  EXPECT_EQ(arena.PendingSegments(), 2);
  suts_StgDeleteBucketSet(set);
  set = nullptr;
  EXPECT_EQ(arena.PendingSegments(), 0);
}

// A retired arena goes at once when no pending segment needs it, else when the last one is let go and
// the storage is told so; the open arena of the element is a new one.
TEST(StgBucketStorageTest, RetiredArenaIsFreedOnceItsSegmentsAreShipped) {
  suts_StgBucketStorage storage;
  suts_StgBucketSet* set = suts_StgNewBucketSet();
  suts_StgBucketArena& first = storage.Element(1);
  AppendRecords(set->buckets[1], first, 1, 3);
  set->buckets[1].shipped = set->buckets[1].head;
  suts_StgRetireBucket(*set, 1, first);
  storage.RetireElement(1);
  EXPECT_EQ(storage.RetiredArenas(), 0u);  // all shipped: freed at once

  suts_StgBucketArena& second = storage.Element(1);
  AppendRecords(set->buckets[1], second, 4, 6);
  suts_StgRetireBucket(*set, 1, second);
  storage.RetireElement(1);
  EXPECT_NE(&storage.Element(1), &second);
  ASSERT_EQ(storage.RetiredArenas(), 1u);
  EXPECT_TRUE(storage.IsRetired(set->pending->arena));
  storage.CheckInvariants();
  storage.ReleaseShipped();
  EXPECT_EQ(storage.RetiredArenas(), 1u);  // its segment still waits
  EXPECT_EQ(ShipPendingSegment(*set), Range(6, 4));
  storage.ReleaseShipped();
  EXPECT_EQ(storage.RetiredArenas(), 0u);
  suts_StgDeleteBucketSet(set);
}

TEST(StgBucketStorageDeathTest, OpenArenaWithPendingSegmentIsInternalError) {
  suts_StgBucketStorage storage;
  storage.Element(2).NoteSegment();
  EXPECT_EXIT(storage.CheckInvariants(), ::testing::KilledBySignal(SIGINT),
              "bucket storage invariant 1 broken: an open arena has a pending segment");
  storage.Element(2).ReleaseSegment();
}

TEST(StgWindowTest, SetUpFromWidth) {
  struct Case {
    long width;
    uint64_t bucketWidth;
  };
  for (Case c : {Case{kWindow60s, 15000000}, Case{100, 25}, Case{400, 100}, Case{1000000, 250000}}) {
    const suts_StgWindowGeometry geometry(c.width);
    EXPECT_EQ(geometry.TimeBase(), 0u);
    EXPECT_EQ(geometry.BucketWidth(), c.bucketWidth);
    EXPECT_EQ(geometry.FirstBucket(), 4u) << "width " << c.width;
  }
}

TEST(StgWindowDeathTest, WidthNotMultipleOf100IsInternalError) {
  EXPECT_EXIT(suts_StgWindowGeometry{150}, ::testing::KilledBySignal(SIGINT),
              "Internal Error \\(Assert Failure\\):  ERROR, Window width has to be multiple of 100!");
}

TEST(StgWindowDeathTest, WidthZeroOrBelowIsInternalError) {
  EXPECT_EXIT(suts_StgWindowGeometry{0}, ::testing::KilledBySignal(SIGINT), "Window width has to be positive");
  EXPECT_EXIT(suts_StgWindowGeometry{-100}, ::testing::KilledBySignal(SIGINT), "Window width has to be positive");
}

TEST(StgWindowTest, BucketIndexAndLateRecordElement) {
  const suts_StgWindowGeometry geometry(kWindow60s);  // buckets of 15 s
  EXPECT_EQ(geometry.BucketOf(0), 0u);
  EXPECT_EQ(geometry.BucketOf(14999999), 0u);
  EXPECT_EQ(geometry.BucketOf(15000000000L), 1000u);
  struct Case {
    uint64_t k;
    int element;
  };
  // currentBucket 1002: open buckets 998 ... 1002; older ones go to 998's element (3).
  for (Case c : {Case{1002, 2}, Case{1001, 1}, Case{998, 3}, Case{997, 3}, Case{996, 3}, Case{0, 3}}) {
    EXPECT_EQ(suts_StgWindowGeometry::PlacementElement(c.k, 1002), c.element) << "bucket " << c.k;
  }
  EXPECT_EQ(suts_StgWindowGeometry::PlacementElement(0, 4), 0);
}

TEST(StgWindowDeathTest, PlacingAboveCurrentBucketIsInternalError) {
  suts_StgBucketSet* set = suts_StgNewBucketSet();
  suts_StgOccupancy occupancy;
  EXPECT_EXIT(suts_StgPlaceRecord(occupancy, *set, 11, 10, nullptr, 0, sutl_RawBytefield{}),
              ::testing::KilledBySignal(SIGINT), "Internal Error \\(Assert Failure\\): Internal error");
  suts_StgDeleteBucketSet(set);
}

// A key index of single-byte keys with their sets, freed with everything staged in it.
class StgAdvanceTest : public ::testing::Test {
 protected:
  void TearDown() override { suts_StgFreeKeyIndex(index, refs); }

  suts_StgBucketSet& AddSet(unsigned char name) {
    sutl_RawBytefield key{};
    key.length = 1;
    key.storage[0] = name;
    return *suts_StgFileKey(index, refs, key)->value;
  }

  // Places record `time` (bucket = time / width) as the organizer does, advancing first when needed.
  void Place(suts_StgBucketSet& set, long time) {
    uint64_t k = geometry.BucketOf(time);
    if (k > currentBucket) suts_StgAdvanceBuckets(occupancy, currentBucket, k);
    suts_StgPlaceRecord(occupancy, set, k, currentBucket, nullptr, time, HeapValue(time));
  }

  static int Occupied(const suts_StgBucketSet& set) {
    int occupied = 0;
    for (const suts_StgBucket& bucket : set.buckets) occupied += bucket.head != kNoChunk;
    return occupied;
  }

  suts_StgKeyIndex index;
  suts_StgKeyRefList refs;
  suts_StgOccupancy occupancy;
  suts_StgWindowGeometry geometry{400};  // buckets of 100 us
  std::atomic<uint64_t> currentBucket{geometry.FirstBucket()};
};

TEST_F(StgAdvanceTest, FirstRecordFarBeyondWindowJumpsStraightToItsBucket) {
  geometry = suts_StgWindowGeometry(kWindow60s);
  suts_StgBucketSet& a = AddSet('a');
  for (long t = 0; t < 5 * 15000000L; t += 15000000L) Place(a, t);
  EXPECT_EQ(Occupied(a), 5);
  const long now = 1700000000L * 1000000L;
  uint64_t k = geometry.BucketOf(now);
  std::string err = StderrOf([&] { Place(a, now); });
  EXPECT_EQ(currentBucket.load(), k);
  EXPECT_EQ(Occupied(a), 1);
  EXPECT_EQ(Walk(a.buckets[suts_StgWindowGeometry::ElementOf(k)].head), std::vector<long>{now});
  // Nothing was shipped, so the five retired buckets wait as segments, the newest pushed last.
  for (long t = 4 * 15000000L; t >= 0; t -= 15000000L) EXPECT_EQ(ShipPendingSegment(a), std::vector<long>{t});
  EXPECT_EQ(a.pending, nullptr);
  EXPECT_EQ(err.find("TOrg: Advanced buckets from 4 to " + std::to_string(k) + " : utime "), 0u) << err;
}

TEST_F(StgAdvanceTest, AdvancingRetiresOnlyBucketsLeavingTheWindow) {
  suts_StgBucketSet& a = AddSet('a');
  suts_StgBucketSet& b = AddSet('b');
  for (long t = 0; t < 500; t += 100) {
    Place(a, t);
    Place(b, t + 1);
  }
  for (suts_StgBucketSet* set : {&a, &b}) {
    for (suts_StgBucket& bucket : set->buckets) bucket.shipped = bucket.head;
  }
  std::string err = StderrOf([&] { Place(a, 500); });  // bucket 5: bucket 0 (element 0) leaves the window
  EXPECT_EQ(currentBucket.load(), 5u);
  EXPECT_EQ(Walk(a.buckets[0].head), std::vector<long>{500});
  EXPECT_EQ(b.buckets[0].head, kNoChunk);
  EXPECT_EQ(Occupied(b), 4);
  EXPECT_EQ(a.pending, nullptr);
  ASSERT_EQ(err.rfind("TOrg: Advanced buckets from 4 to 5 : utime ", 0), 0u) << err;
  long utime, stime, etime, rss;
  EXPECT_EQ(sscanf(err.c_str(),
                   "TOrg: Advanced buckets from 4 to 5 : utime %ld us, stime %ld us, etime %ld us, "
                   "MaxRSS %ld kB",
                   &utime, &stime, &etime, &rss),
            4)
      << err;
  EXPECT_EQ(err.substr(err.size() - 6), " kB  \n");

  StderrOf([&] { Place(b, 1401); });  // bucket 14: all five elements leave; only a's record 500 was never shipped
  EXPECT_EQ(Occupied(a), 0);
  EXPECT_EQ(Occupied(b), 1);
  ASSERT_NE(a.pending, nullptr);
  EXPECT_EQ(ShipPendingSegment(a), std::vector<long>{500});
  EXPECT_EQ(a.pending, nullptr);
  EXPECT_EQ(b.pending, nullptr);
}

TEST_F(StgAdvanceTest, LateRecordsGoToOldestOpenBucket) {
  suts_StgBucketSet& a = AddSet('a');
  StderrOf([&] { Place(a, 1000); });  // bucket 10: open 6 ... 10
  Place(a, 600);                      // bucket 6: its own element
  Place(a, 599);                      // bucket 5: late, to bucket 6's element
  Place(a, 0);                        // bucket 0: late, to bucket 6's element
  EXPECT_EQ(Walk(a.buckets[1].head), (std::vector<long>{0, 599, 600}));
  EXPECT_EQ(Walk(a.buckets[0].head), std::vector<long>{1000});
}

// A bucket shipped once and then given a late record keeps only that record unshipped.
TEST_F(StgAdvanceTest, LateRecordAfterShipIsTheOnlyUnshippedOne) {
  suts_StgBucketSet& a = AddSet('a');
  StderrOf([&] { Place(a, 800); });  // bucket 8: open 4 ... 8
  Place(a, 400);
  Place(a, 401);
  suts_StgBucket& oldest = a.buckets[suts_StgWindowGeometry::ElementOf(4)];
  oldest.shipped = oldest.head;
  Place(a, 10);  // late: into bucket 4's element
  EXPECT_EQ(Walk(oldest.head, oldest.shipped), std::vector<long>{10});
  StderrOf([&] { Place(a, 900); });  // bucket 9 retires bucket 4 into a segment with the late record alone
  EXPECT_EQ(ShipPendingSegment(a), std::vector<long>{10});
}

TEST_F(StgAdvanceTest, AdvancingByFiveOrMoreRetiresEveryElementOnce) {
  for (uint64_t jump : {5u, 6u, 1000u}) {
    suts_StgBucketSet& set = AddSet(static_cast<unsigned char>('a' + jump % 26));
    uint64_t from = currentBucket.load();
    for (uint64_t k = suts_StgWindowGeometry::OldestOpen(from); k <= from; ++k) {
      suts_StgPlaceRecord(occupancy, set, k, from, nullptr, static_cast<long>(k), HeapValue(static_cast<long>(k)));
    }
    StderrOf([&] { suts_StgAdvanceBuckets(occupancy, currentBucket, from + jump); });
    EXPECT_EQ(Occupied(set), 0);
    std::vector<long> segments;
    while (set.pending != nullptr) {
      std::vector<long> times = ShipPendingSegment(set);
      segments.insert(segments.end(), times.begin(), times.end());
    }
    EXPECT_EQ(segments, Range(static_cast<long>(from), static_cast<long>(suts_StgWindowGeometry::OldestOpen(from))))
        << "jump " << jump;
  }
}

}  // namespace
