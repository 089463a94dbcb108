// The time window of the staging store: a record's own time stamp picks its bucket, a late record goes to
// the oldest open bucket (none is dropped), and an advance retires the buckets that fall out of the window
// in the sets that hold something there, which the occupancy lists.
#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include "utl_bytefield.h"
#include "uts_stgbucket.h"
#include "uts_stgkeyindex.h"

struct suts_StgRecoveryFile;

constexpr uint64_t kBucketsPerWindow = 4;  // a bucket is a quarter of the window
// Open buckets lie in currentBucket - kOldestOpenOffset ... currentBucket.
constexpr uint64_t kOldestOpenOffset = kBucketsPerSet - 1;

// What a ship request covers: the shipper ships no bucket whose newest entry lies at or after
// timeBound, and visits the buckets from `bucket` down to bucket - 4.
struct suts_StgShipBounds {
  uint64_t timeBound;
  uint64_t bucket;
};

// The two kinds of ship request.
enum suts_StgShipKind {
  kShipOrdinary,  // while records come: ends at the start of the newest bucket and leaves it open
  kShipFinal,     // at termination: ends at the end of the newest bucket and covers every open one
};

// The buckets a reader of the sets (a ship pass, a query) walks, newest first: from newest down to, and
// not including, end. for (uint64_t b = span.newest; b > span.end; --b) visits them.
struct suts_StgBucketSpan {
  uint64_t newest;
  uint64_t end;
};

// The one home of the window's geometry. Bucket k covers [timeBase + k * bucketWidth,
// timeBase + (k + 1) * bucketWidth); a window is four buckets wide; the open buckets are
// currentBucket - 4 ... currentBucket (kBucketsPerSet of them), and bucket k lives in element
// k mod kBucketsPerSet of every set. A bucket below the open ones is finished: it was retired, and no
// record goes into it again (a late record goes to the oldest open bucket instead).
// A value: set up from the window width before the organizer thread starts, then only read.
class suts_StgWindowGeometry {
 public:
  // The geometry of a window of windowMicros. A width that is not a multiple of 100 is the internal
  // error " ERROR, Window width has to be multiple of 100!\n"; one of 0 or below (refused earlier by
  // the command line) is the internal error " ERROR, Window width has to be positive!\n".
  explicit suts_StgWindowGeometry(long windowMicros);

  uint64_t TimeBase() const { return timeBase; }        // always 0
  uint64_t BucketWidth() const { return bucketWidth; }  // windowMicros / 4
  // The newest bucket before any record moved the window: (windowMicros + 1) / bucketWidth, which is 4
  // for every accepted width, so that the open buckets 0 ... 4 exist from the start.
  uint64_t FirstBucket() const { return firstBucket; }
  // The bucket of a record time. Requires: time >= 0.
  uint64_t BucketOf(long time) const { return (static_cast<uint64_t>(time) - timeBase) / bucketWidth; }
  // The first time of bucket k.
  uint64_t BucketStart(uint64_t k) const { return timeBase + k * bucketWidth; }
  // The bounds of a ship request of the given kind while currentBucket is the newest bucket.
  suts_StgShipBounds ShipBounds(uint64_t currentBucket, suts_StgShipKind kind) const {
    if (kind == kShipFinal) return {BucketStart(currentBucket + 1), currentBucket};
    return {BucketStart(currentBucket), currentBucket - 1};
  }

  // The oldest open bucket. Requires: currentBucket >= kOldestOpenOffset.
  static uint64_t OldestOpen(uint64_t currentBucket) { return currentBucket - kOldestOpenOffset; }
  // Whether bucket k is one of the open buckets.
  static bool IsOpen(uint64_t k, uint64_t currentBucket) {
    return k <= currentBucket && k + kOldestOpenOffset >= currentBucket;
  }
  // Whether bucket k is finished (retired, below the open buckets) once currentBucket is the newest.
  static bool IsFinished(uint64_t k, uint64_t currentBucket) { return k + kOldestOpenOffset < currentBucket; }
  // The element of a set that holds bucket k while it is open.
  static int ElementOf(uint64_t k) { return static_cast<int>(k % kBucketsPerSet); }
  // The element of a set that takes a record of bucket k: its own, or the oldest open bucket's when k
  // is finished. Requires: k <= currentBucket, currentBucket >= kOldestOpenOffset.
  static int PlacementElement(uint64_t k, uint64_t currentBucket) {
    return ElementOf(IsFinished(k, currentBucket) ? OldestOpen(currentBucket) : k);
  }
  // The buckets a ship pass or a query walks when newest is its newest bucket: newest ... newest - 4,
  // none while newest < kBucketsPerSet.
  static suts_StgBucketSpan ReadSpan(uint64_t newest) {
    return {newest, newest < kBucketsPerSet ? newest : newest - kBucketsPerSet};
  }

 private:
  uint64_t timeBase;
  uint64_t bucketWidth;
  uint64_t firstBucket;
};

// Which sets hold something, so that an advance and a ship pass visit only those sets instead of every
// known key: per element, the sets whose bucket in that element holds an entry (with their ordinals), and
// the ordinals of the sets that got pending segments since the last ship request. Organizer thread only,
// without a lock; the ordinals a ship pass is to visit are copied out (ShipSets) before the request goes
// to the shipper, which never reads a set to learn them.
// Invariants (checked by CheckInvariants):
//   1. A set is listed in Element(e) exactly once while its element e holds an entry (head not kNoChunk),
//      and not at all otherwise; ElementOrdinals(e)[i] is the ordinal of Element(e)[i].
//   2. A set with a pending segment has its ordinal in the pending list or among the ordinals of the last
//      ship request (whose pass pops every segment it finds; one pushed later lists the set again).
//   3. The storage's invariants (suts_StgBucketStorage) hold: every pending segment of a listed or
//      pending set names a retired arena, and no open arena has a pending segment.
class suts_StgOccupancy {
 public:
  suts_StgOccupancy() = default;
  suts_StgOccupancy(const suts_StgOccupancy&) = delete;
  suts_StgOccupancy& operator=(const suts_StgOccupancy&) = delete;

  // The sets whose element `element` holds an entry, in the order they got their first one.
  const std::vector<suts_StgBucketSet*>& Element(int element) const { return elements[element].sets; }
  // Their ordinals, in the same order.
  const std::vector<uint32_t>& ElementOrdinals(int element) const { return elements[element].ordinals; }
  // The ordinals of the sets that got pending segments since the last ShipSets (a set may repeat).
  const std::vector<uint32_t>& Pending() const { return pending; }

  // Notes that element `element` of set gets its first entry. Requires: the element is empty.
  void NoteFirstEntry(int element, suts_StgBucketSet* set) {
    elements[element].sets.push_back(set);
    elements[element].ordinals.push_back(set->ordinal);
  }
  // Retires element `element` in every set that holds an entry there (each under its write lock), lists
  // the sets that got a pending segment, empties the element's list and retires the element's arena.
  // Requires: the caller holds no set lock.
  void RetireElement(int element);
  // The storage of the entries of every listed set: an arena per element.
  suts_StgBucketStorage& Storage() { return storage; }
  // Frees the retired arenas whose pending segments were all shipped.
  void ReleaseShipped() { storage.ReleaseShipped(); }
  // Sets out to the ordinals of the sets a ship pass of bounds can find something in while currentBucket
  // is the newest: the pending list, which it empties, then the sets with an entry in an open bucket that
  // starts before bounds.timeBound (none when bounds.bucket is below kBucketsPerSet: such a pass visits no
  // bucket). An ordinal may repeat.
  void ShipSets(const suts_StgWindowGeometry& geometry, uint64_t currentBucket, const suts_StgShipBounds& bounds,
                std::vector<uint32_t>& out);
  // Checks invariants 1 and 3 above against the sets of keyIndex, and 2 with lastShipOrdinals the ordinals of
  // the last ship request (each set under its write lock); the first one broken is reported as an
  // internal error naming it. Requires: keyIndex holds every set listed; the caller holds no set lock.
  void CheckInvariants(const suts_StgKeyIndex& keyIndex, const std::vector<uint32_t>& lastShipOrdinals) const;

 private:
  struct Listed {
    std::vector<suts_StgBucketSet*> sets;
    std::vector<uint32_t> ordinals;  // of sets, in the same order
  };
  Listed elements[kBucketsPerSet];
  std::vector<uint32_t> pending;
  suts_StgBucketStorage storage;
};

// Appends the record to its element of set, without a lock (see suts_StgAppendEntry), noting the
// element in occupancy when it was empty; its chunk and value bytes come from the element's arena, and
// value's heap block is freed. k above currentBucket
// is the internal error "Internal error\n".
// Requires: the caller is the organizer thread (the sets' and occupancy's only writer).
void suts_StgPlaceRecord(suts_StgOccupancy& occupancy, suts_StgBucketSet& set, uint64_t k, uint64_t currentBucket,
                         suts_StgRecoveryFile* ref, long time, sutl_RawBytefield value);

// Retires the buckets from currentBucket - 4 that fall out of newBucket - 4 ... newBucket, oldest first,
// in the sets occupancy lists for them (one set's write lock at a time): at most five elements, and in
// each only the sets that hold an entry there.
// Requires: newBucket > currentBucket; the caller is occupancy's only user and holds no lock.
void suts_StgRetireWindow(suts_StgOccupancy& occupancy, uint64_t currentBucket, uint64_t newBucket);

// suts_StgRetireWindow, then "TOrg: Advanced buckets from %lu to %lu " with the resource usage of the
// retirement as one line on standard error, then currentBucket = newBucket.
// Requires: as suts_StgRetireWindow; the caller is currentBucket's only writer.
void suts_StgAdvanceBuckets(suts_StgOccupancy& occupancy, std::atomic<uint64_t>& currentBucket, uint64_t newBucket);
