// Tests of the window's geometry: which buckets are open or finished for a newest bucket, where a record
// is placed, the span a ship pass or a query walks, and the bounds of the two kinds of ship request.
#include "uts_stgwindow.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

// For newest bucket 4 (the start) and 1002: the open buckets, the finished ones below, none above.
TEST(StgWindowGeometryTest, OpenAndFinishedBuckets) {
  struct Case {
    uint64_t current;
    uint64_t k;
    bool open;
    bool finished;
  };
  std::vector<Case> cases = {
      {4, 0, true, false},       {4, 4, true, false},      {4, 5, false, false},   {1002, 998, true, false},
      {1002, 1002, true, false}, {1002, 997, false, true}, {1002, 0, false, true}, {1002, 1003, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suts_StgWindowGeometry::IsOpen(c.k, c.current), c.open) << c.k << " of " << c.current;
    EXPECT_EQ(suts_StgWindowGeometry::IsFinished(c.k, c.current), c.finished) << c.k << " of " << c.current;
  }
  EXPECT_EQ(suts_StgWindowGeometry::OldestOpen(4), 0u);
  EXPECT_EQ(suts_StgWindowGeometry::OldestOpen(1002), 998u);
}

// A reader walks newest ... newest - 4, and nothing while the newest bucket is below 5.
TEST(StgWindowGeometryTest, ReadSpanCoversFiveBucketsFromFiveOn) {
  struct Case {
    uint64_t newest;
    std::vector<uint64_t> walked;
  };
  for (const Case& c : {Case{4, {}}, Case{0, {}}, Case{5, {5, 4, 3, 2, 1}}, Case{1000, {1000, 999, 998, 997, 996}}}) {
    const suts_StgBucketSpan span = suts_StgWindowGeometry::ReadSpan(c.newest);
    std::vector<uint64_t> walked;
    for (uint64_t b = span.newest; b > span.end; --b) walked.push_back(b);
    EXPECT_EQ(walked, c.walked) << "newest " << c.newest;
  }
}

// Bucket k of a 400 us window covers [100 k, 100 k + 100); an ordinary request ends at the newest
// bucket's start, a final one at its end.
TEST(StgWindowGeometryTest, BucketTimesAndShipBounds) {
  const suts_StgWindowGeometry geometry(400);
  EXPECT_EQ(geometry.BucketOf(499), 4u);
  EXPECT_EQ(geometry.BucketOf(500), 5u);
  EXPECT_EQ(geometry.BucketStart(5), 500u);
  const suts_StgShipBounds ordinary = geometry.ShipBounds(7, kShipOrdinary);
  EXPECT_EQ(ordinary.timeBound, 700u);
  EXPECT_EQ(ordinary.bucket, 6u);
  const suts_StgShipBounds final = geometry.ShipBounds(7, kShipFinal);
  EXPECT_EQ(final.timeBound, 800u);
  EXPECT_EQ(final.bucket, 7u);
}

}  // namespace
