// Tests of the window's geometry: which buckets are open or finished for a newest bucket, where a record
// is placed, the span a ship pass or a query walks, and the bounds of the two kinds of ship request; and
// of the occupancy: which sets an advance retires and a ship request hands to the shipper.
#include "uts_stgwindow.h"

#include <signal.h>

#include <functional>
#include <string>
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

using Sets = std::vector<suts_StgBucketSet*>;

// Bucket sets in a key index of one-byte keys, placed into and retired as the organizer does, with a
// window of 400 us (buckets of 100 us) whose newest bucket is current.
struct OccupancyStore {
  OccupancyStore() = default;
  OccupancyStore(const OccupancyStore&) = delete;
  OccupancyStore& operator=(const OccupancyStore&) = delete;
  ~OccupancyStore() { suts_StgFreeKeyIndex(index, refs); }

  suts_StgBucketSet* AddSet(unsigned char name) {
    sutl_RawBytefield key{};
    key.length = 1;
    key.storage[0] = name;
    suts_StgBucketSet* set = suts_StgFileKey(index, refs, key)->value;
    sets.push_back(set);
    return set;
  }
  void Place(suts_StgBucketSet* set, uint64_t k) {
    suts_StgPlaceRecord(occupancy, *set, k, current, nullptr, static_cast<long>(geometry.BucketStart(k)),
                        sutl_RawBytefield{});
  }
  void Advance(uint64_t newBucket) {
    suts_StgRetireWindow(occupancy, current, newBucket);
    current = newBucket;
  }
  // The ordinals handed to a ship request of kind.
  std::vector<uint32_t> ShipSets(suts_StgShipKind kind) {
    std::vector<uint32_t> out{99};  // whatever it held before is replaced
    occupancy.ShipSets(geometry, current, geometry.ShipBounds(current, kind), out);
    return out;
  }
  // The one-byte names of sets, in order.
  std::string Names(const Sets& listed) {
    std::vector<uint32_t> ordinals;
    for (const suts_StgBucketSet* set : listed) ordinals.push_back(set->ordinal);
    return Names(ordinals);
  }
  std::string Names(const std::vector<uint32_t>& ordinals) {
    std::string names;
    for (uint32_t ordinal : ordinals) {
      for (suts_StgKeyNode* node = index.First(); node != nullptr; node = index.Next(node)) {
        if (node->value->ordinal == ordinal) names += static_cast<char>(node->key.storage[0]);
      }
    }
    return names;
  }

  suts_StgKeyIndex index;
  suts_StgKeyRefList refs;
  Sets sets;  // in the order added: set i has ordinal i
  suts_StgOccupancy occupancy;
  const suts_StgWindowGeometry geometry{400};
  uint64_t current = 10;  // open buckets 6 ... 10
};

// What a ship pass does to the bucket element that holds k: everything in it counts as shipped.
void MarkShipped(suts_StgBucketSet* set, uint64_t k) {
  suts_StgBucket& bucket = set->buckets[suts_StgWindowGeometry::ElementOf(k)];
  bucket.shipped = bucket.head.load();
}

TEST(StgOccupancyTest, EachSetIsListedOnceInEveryElementItHoldsEntriesIn) {
  OccupancyStore store;
  suts_StgBucketSet* a = store.AddSet('a');
  suts_StgBucketSet* b = store.AddSet('b');
  store.Place(b, 10);
  store.Place(a, 10);
  store.Place(a, 10);
  store.Place(b, 9);
  store.Place(a, 2);  // late: into the oldest open bucket, 6
  EXPECT_EQ(store.Names(store.occupancy.Element(suts_StgWindowGeometry::ElementOf(10))), "ba");
  EXPECT_EQ(store.Names(store.occupancy.ElementOrdinals(suts_StgWindowGeometry::ElementOf(10))), "ba");
  EXPECT_EQ(store.Names(store.occupancy.Element(suts_StgWindowGeometry::ElementOf(9))), "b");
  EXPECT_EQ(store.Names(store.occupancy.Element(suts_StgWindowGeometry::ElementOf(6))), "a");
  EXPECT_TRUE(store.occupancy.Element(suts_StgWindowGeometry::ElementOf(7)).empty());
  store.occupancy.CheckInvariants(store.index, {});
}

// An advance retires the leaving elements in the sets listed for them: a shipped one is freed, an
// unshipped one becomes pending and is listed once for each segment it gets; the elements that stay open
// keep their lists.
TEST(StgOccupancyTest, AdvanceRetiresTheListedSetsAndListsThoseLeftPending) {
  OccupancyStore store;
  suts_StgBucketSet* shipped = store.AddSet('s');
  suts_StgBucketSet* unshipped = store.AddSet('u');
  suts_StgBucketSet* newer = store.AddSet('n');
  store.Place(shipped, 6);
  MarkShipped(shipped, 6);
  store.Place(unshipped, 6);
  store.Place(unshipped, 7);
  store.Place(newer, 8);
  store.Advance(12);  // buckets 6 and 7 leave
  for (uint64_t k : {6u, 7u}) {
    EXPECT_TRUE(store.occupancy.Element(suts_StgWindowGeometry::ElementOf(k)).empty()) << k;
  }
  EXPECT_EQ(store.Names(store.occupancy.Element(suts_StgWindowGeometry::ElementOf(8))), "n");
  EXPECT_EQ(shipped->pending, nullptr);
  EXPECT_NE(unshipped->pending, nullptr);
  EXPECT_EQ(store.Names(store.occupancy.Pending()), "uu");
  EXPECT_NE(newer->buckets[suts_StgWindowGeometry::ElementOf(8)].head.load(), kNoChunk);
  store.occupancy.CheckInvariants(store.index, {});
}

// A ship request gets the pending sets, which leave the pending list with it, then the sets of the open
// buckets that start before its bound: an ordinary pass leaves the current bucket's sets out, a final
// one takes them, and a request below bucket 5 (which visits no bucket) takes only the pending ones.
TEST(StgOccupancyTest, ShipSetsAreThoseThePassCanShipFrom) {
  struct Case {
    const char* what;
    uint64_t current;
    suts_StgShipKind kind;
    const char* want;  // the names of the sets handed to the pass, in order
  };
  const Case cases[] = {
      {"ordinary", 9, kShipOrdinary, "po"},
      {"final", 9, kShipFinal, "poc"},
      {"below bucket 5", 4, kShipOrdinary, "p"},
  };
  for (const Case& c : cases) {
    OccupancyStore store;
    store.current = c.current;
    suts_StgBucketSet* inCurrent = store.AddSet('c');
    suts_StgBucketSet* older = store.AddSet('o');
    suts_StgBucketSet* pending = store.AddSet('p');
    store.Place(pending, suts_StgWindowGeometry::OldestOpen(store.current));
    store.Advance(store.current + 1);
    store.Place(inCurrent, store.current);
    store.Place(older, store.current - 1);
    const std::vector<uint32_t> handed = store.ShipSets(c.kind);
    EXPECT_EQ(store.Names(handed), c.want) << c.what;
    EXPECT_TRUE(store.occupancy.Pending().empty()) << c.what;
    EXPECT_NE(pending->pending, nullptr) << c.what;
    store.occupancy.CheckInvariants(store.index, handed);
  }
}

// Each invariant of the occupancy, broken on purpose, is reported as the internal error naming it.
TEST(StgOccupancyDeathTest, BrokenInvariantsAreInternalErrors) {
  struct Case {
    const char* message;
    std::function<void(OccupancyStore&, suts_StgBucketSet*)> breakIt;
  };
  const Case cases[] = {
      {"occupancy invariant 1 broken",
       [](OccupancyStore& store, suts_StgBucketSet* set) {
         suts_StgAppendEntry(set->buckets[0], store.occupancy.Storage().Element(0), nullptr, 1000,
                             sutl_RawBytefield{});  // not noted
       }},
      {"occupancy invariant 1 broken",
       [](OccupancyStore& store, suts_StgBucketSet* set) {
         store.Place(set, 10);
         set->ordinal = 7;  // the list's copy of it is now wrong
       }},
      {"occupancy invariant 2 broken",
       [](OccupancyStore& store, suts_StgBucketSet* set) {
         store.Place(set, 6);
         store.Advance(11);
         // Handed to a request the check is not told of, the pending set is in no list.
         static_cast<void>(store.ShipSets(kShipOrdinary));
       }},
      {"occupancy invariant 3 broken",
       [](OccupancyStore& store, suts_StgBucketSet* set) {
         store.Place(set, 6);
         store.Advance(11);
         // Let go without being popped: the arena no longer counts the segment the set still holds.
         set->pending->arena->ReleaseSegment();
       }},
      {"bucket storage invariant 1 broken",
       [](OccupancyStore& store, suts_StgBucketSet*) { store.occupancy.Storage().Element(3).NoteSegment(); }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          OccupancyStore store;
          c.breakIt(store, store.AddSet('x'));
          store.occupancy.CheckInvariants(store.index, {});
        },
        ::testing::KilledBySignal(SIGINT), c.message);
  }
}

}  // namespace
