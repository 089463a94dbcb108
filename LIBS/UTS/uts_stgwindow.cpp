// The time window: set-up from the window width, placement of a record, and the advance that retires
// the buckets falling out of the window in every key's set.
#include "uts_stgwindow.h"

#include <stdio.h>

#include "utl_assert.h"
#include "utl_log.h"
#include "uts_stgresources.h"

namespace {

constexpr long kWidthGranule = 100;  // the window width is a multiple of this many microseconds

}  // namespace

suts_StgWindowGeometry::suts_StgWindowGeometry(long windowMicros)
    : timeBase(0), bucketWidth(static_cast<uint64_t>(windowMicros) / kBucketsPerWindow), firstBucket(0) {
  SUTL_ASSERT(windowMicros % kWidthGranule == 0, " ERROR, Window width has to be multiple of 100!\n");
  SUTL_ASSERT(windowMicros > 0, " ERROR, Window width has to be positive!\n");
  firstBucket = (static_cast<uint64_t>(windowMicros) + 1) / bucketWidth;
}

void suts_StgPlaceRecord(suts_StgBucketSet& set, uint64_t k, uint64_t currentBucket, suts_StgRecoveryFile* ref,
                         long time, sutl_RawBytefield value) {
  SUTL_ASSERT(k <= currentBucket, "Internal error\n");
  suts_StgAppendEntry(set.buckets[suts_StgWindowGeometry::PlacementElement(k, currentBucket)], ref, time, value);
}

void suts_StgRetireWindow(suts_StgKeyIndex& keyIndex, uint64_t currentBucket, uint64_t newBucket) {
  for (suts_StgKeyNode* node = keyIndex.First(); node != nullptr; node = keyIndex.Next(node)) {
    suts_StgBucketSet& set = *node->value;
    sutl_WriteLock hold(set.lock);
    // The buckets open now that are finished once newBucket is the newest, oldest first.
    for (uint64_t i = suts_StgWindowGeometry::OldestOpen(currentBucket);
         i <= currentBucket && suts_StgWindowGeometry::IsFinished(i, newBucket); ++i) {
      suts_StgRetireBucket(set, suts_StgWindowGeometry::ElementOf(i));
    }
  }
}

void suts_StgAdvanceBuckets(suts_StgKeyIndex& keyIndex, std::atomic<uint64_t>& currentBucket, uint64_t newBucket) {
  suts_StgUsageSample before;
  before.Take();
  uint64_t oldBucket = currentBucket.load(std::memory_order_relaxed);
  suts_StgRetireWindow(keyIndex, oldBucket, newBucket);
  suts_StgUsageSample after;
  after.Take();
  char head[kUsageHeadBytes];
  snprintf(head, sizeof head, "TOrg: Advanced buckets from %lu to %lu ", static_cast<unsigned long>(oldBucket),
           static_cast<unsigned long>(newBucket));
  suts_StgPrintUsage("TOrg", head, before, after);
  currentBucket.store(newBucket, std::memory_order_release);
}
