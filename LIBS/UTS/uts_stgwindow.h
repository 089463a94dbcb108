// The time window of the staging store: a record's own time stamp picks its bucket, a late record goes to
// the oldest open bucket (none is dropped), and an advance retires the buckets that fall out of the window.
#pragma once

#include <stdint.h>

#include <atomic>

#include "utl_bytefield.h"
#include "uts_stgbucket.h"
#include "uts_stgkeyindex.h"

// Open buckets lie in currentBucket - kOldestOpenOffset ... currentBucket.
constexpr uint64_t kOldestOpenOffset = kBucketsPerSet - 1;

// The window's numbering: bucket k covers [timeBase + k * bucketWidth, timeBase + (k + 1) * bucketWidth).
struct suts_StgWindow {
  uint64_t timeBase;       // always 0
  uint64_t bucketWidth;    // windowMicros / 4
  uint64_t currentBucket;  // (windowMicros + 1) / bucketWidth: 4 for every accepted width
};

// The window for a width of windowMicros. A width that is not a multiple of 100 is the internal error
// " ERROR, Window width has to be multiple of 100!\n"; one of 0 or below (refused earlier by the
// command line) is the internal error " ERROR, Window width has to be positive!\n".
suts_StgWindow suts_StgSetUpWindow(long windowMicros);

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

// The bounds of a ship request of the given kind.
inline suts_StgShipBounds suts_StgShipRequestBounds(const suts_StgWindow& window, suts_StgShipKind kind) {
  if (kind == kShipFinal)
    return {window.timeBase + (window.currentBucket + 1) * window.bucketWidth, window.currentBucket};
  return {window.timeBase + window.currentBucket * window.bucketWidth, window.currentBucket - 1};
}

// The bucket index of a record time. Requires: time >= 0 and bucketWidth > 0.
inline uint64_t suts_StgBucketIndex(long time, uint64_t timeBase, uint64_t bucketWidth) {
  return (static_cast<uint64_t>(time) - timeBase) / bucketWidth;
}

// The element of a set that takes a record of bucket k: its own, or the oldest open bucket's when k
// lies before the window. Requires: k <= currentBucket, currentBucket >= kOldestOpenOffset.
inline int suts_StgPlacementElement(uint64_t k, uint64_t currentBucket) {
  uint64_t oldestOpen = currentBucket - kOldestOpenOffset;
  return static_cast<int>((k < oldestOpen ? oldestOpen : k) % kBucketsPerSet);
}

// Appends the record to its element of set, without a lock (see suts_StgAppendEntry); the entry takes
// over value's heap bytes. k above currentBucket is the internal error "Internal error\n".
// Requires: the caller is the organizer thread (the sets' only writer).
void suts_StgPlaceRecord(suts_StgBucketSet& set, uint64_t k, uint64_t currentBucket, void* ref, long time,
                         sutl_RawBytefield value);

// Retires, in every set of keyIndex (in key order, one set's write lock at a time), the buckets from
// currentBucket - 4 that fall out of newBucket - 4 ... newBucket, oldest first: at most five per set.
// Requires: newBucket > currentBucket; the caller is the only writer of keyIndex and holds no lock.
void suts_StgRetireWindow(suts_StgKeyIndex& keyIndex, uint64_t currentBucket, uint64_t newBucket);

// suts_StgRetireWindow, then "TOrg: Advanced buckets from %lu to %lu " with the resource usage of the
// retirement as one line on standard error, then currentBucket = newBucket.
// Requires: as suts_StgRetireWindow; the caller is currentBucket's only writer.
void suts_StgAdvanceBuckets(suts_StgKeyIndex& keyIndex, std::atomic<uint64_t>& currentBucket, uint64_t newBucket);
