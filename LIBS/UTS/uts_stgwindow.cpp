// The time window: set-up from the window width, placement of a record, and the advance that retires
// the buckets falling out of the window in every key's set.
#include "uts_stgwindow.h"

#include <stdio.h>

#include <unordered_map>
#include <unordered_set>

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

void suts_StgOccupancy::RetireElement(int element) {
  Listed& listed = elements[element];
  for (size_t i = 0; i < listed.sets.size(); ++i) {
    suts_StgBucketSet& set = *listed.sets[i];
    sutl_WriteLock hold(suts_StgSetLock(set));
    const suts_StgPendingSegment* before = set.pending;
    suts_StgRetireBucket(set, element, storage.Element(element));
    if (set.pending != before) pending.push_back(listed.ordinals[i]);
  }
  listed.sets.clear();
  listed.ordinals.clear();
  storage.RetireElement(element);
}

void suts_StgOccupancy::ShipSets(const suts_StgWindowGeometry& geometry, uint64_t currentBucket,
                                 const suts_StgShipBounds& bounds, std::vector<uint32_t>& out) {
  // The pending ordinals move into out (out's old storage becomes the new, empty pending list), so that
  // a pass after a retirement of many sets does not hold them twice.
  out.clear();
  out.swap(pending);
  if (bounds.bucket >= static_cast<uint64_t>(kBucketsPerSet)) {
    for (uint64_t k = suts_StgWindowGeometry::OldestOpen(currentBucket); k <= currentBucket; ++k) {
      // A bucket that starts at or after the bound ends the pass's walk of a set before anything in it ships.
      if (geometry.BucketStart(k) >= bounds.timeBound) continue;
      const std::vector<uint32_t>& ordinals = elements[suts_StgWindowGeometry::ElementOf(k)].ordinals;
      out.insert(out.end(), ordinals.begin(), ordinals.end());
    }
  }
}

void suts_StgOccupancy::CheckInvariants(const suts_StgKeyIndex& keyIndex,
                                        const std::vector<uint32_t>& lastShipOrdinals) const {
  std::unordered_map<const suts_StgBucketSet*, int> listed[kBucketsPerSet];
  bool ordinalsMatch = true;
  for (int e = 0; e < kBucketsPerSet; ++e) {
    const Listed& l = elements[e];
    ordinalsMatch = ordinalsMatch && l.sets.size() == l.ordinals.size();
    for (size_t i = 0; i < l.sets.size(); ++i) {
      ++listed[e][l.sets[i]];
      ordinalsMatch = ordinalsMatch && i < l.ordinals.size() && l.ordinals[i] == l.sets[i]->ordinal;
    }
  }
  SUTL_ASSERT(ordinalsMatch, "ERROR, occupancy invariant 1 broken: an element's ordinals are not its sets'.");
  std::unordered_set<uint32_t> named(pending.begin(), pending.end());
  named.insert(lastShipOrdinals.begin(), lastShipOrdinals.end());
  size_t inElements = 0;
  for (suts_StgKeyNode* node = keyIndex.First(); node != nullptr; node = keyIndex.Next(node)) {
    suts_StgBucketSet& set = *node->value;
    // Written: the shipper pops pending segments under the read lock.
    sutl_WriteLock hold(suts_StgSetLock(set));
    for (int e = 0; e < kBucketsPerSet; ++e) {
      const auto it = listed[e].find(&set);
      const int times = it == listed[e].end() ? 0 : it->second;
      inElements += static_cast<size_t>(times);
      SUTL_ASSERT(times == (set.buckets[e].head.load(std::memory_order_relaxed) != kNoChunk ? 1 : 0),
                  "ERROR, occupancy invariant 1 broken: an element's list and the sets' buckets disagree.");
    }
    SUTL_ASSERT(set.pending == nullptr || named.count(set.ordinal) != 0,
                "ERROR, occupancy invariant 2 broken: a set with a pending segment is in no list.");
    for (const suts_StgPendingSegment* segment = set.pending; segment != nullptr; segment = segment->next) {
      SUTL_ASSERT(storage.IsRetired(segment->arena) && segment->arena->PendingSegments() > 0,
                  "ERROR, occupancy invariant 3 broken: a pending segment names no retired arena.");
    }
  }
  storage.CheckInvariants();
  size_t listedTotal = 0;
  for (const Listed& l : elements) listedTotal += l.sets.size();
  SUTL_ASSERT(inElements == listedTotal, "ERROR, occupancy invariant 1 broken: a listed set is not in the key index.");
}

void suts_StgPlaceRecord(suts_StgOccupancy& occupancy, suts_StgBucketSet& set, uint64_t k, uint64_t currentBucket,
                         suts_StgRecoveryFile* ref, long time, sutl_RawBytefield value) {
  SUTL_ASSERT(k <= currentBucket, "Internal error\n");
  const int element = suts_StgWindowGeometry::PlacementElement(k, currentBucket);
  suts_StgBucket& bucket = set.buckets[element];
  // Only this thread writes head, so the relaxed load reads its own last store.
  if (bucket.head.load(std::memory_order_relaxed) == kNoChunk) occupancy.NoteFirstEntry(element, &set);
  suts_StgAppendEntry(bucket, occupancy.Storage().Element(element), ref, time, value);
}

void suts_StgRetireWindow(suts_StgOccupancy& occupancy, uint64_t currentBucket, uint64_t newBucket) {
  // The buckets open now that are finished once newBucket is the newest, oldest first.
  for (uint64_t i = suts_StgWindowGeometry::OldestOpen(currentBucket);
       i <= currentBucket && suts_StgWindowGeometry::IsFinished(i, newBucket); ++i) {
    occupancy.RetireElement(suts_StgWindowGeometry::ElementOf(i));
  }
}

void suts_StgAdvanceBuckets(suts_StgOccupancy& occupancy, std::atomic<uint64_t>& currentBucket, uint64_t newBucket) {
  suts_StgUsageSample before;
  before.Take();
  uint64_t oldBucket = currentBucket.load(std::memory_order_relaxed);
  suts_StgRetireWindow(occupancy, oldBucket, newBucket);
  suts_StgUsageSample after;
  after.Take();
  char head[kUsageHeadBytes];
  snprintf(head, sizeof head, "TOrg: Advanced buckets from %lu to %lu ", static_cast<unsigned long>(oldBucket),
           static_cast<unsigned long>(newBucket));
  suts_StgPrintUsage("TOrg", head, before, after);
  currentBucket.store(newBucket, std::memory_order_release);
}
