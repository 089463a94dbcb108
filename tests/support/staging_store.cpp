// Test support: the hand-built staging store of staging_store.h.
#include "staging_store.h"

#include <string.h>

#include "uts_stgwindow.h"

// Builds the organizer's data structures step by step on the test's own thread: AddKey files a
// key, Append places records in its set, MarkShipped and Advance then play the ship pass and the
// moving window. Keys and values enter as byte vectors, copied into fields by RawField.
sutl_RawBytefield RawField(const std::vector<uint8_t>& bytes) {
  sutl_RawBytefield field{};
  field.Allocate(static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) memcpy(field.Data(), bytes.data(), bytes.size());
  return field;
}

StagingStore::StagingStore() { keysSent.MakeEnd(); }

StagingStore::~StagingStore() { suts_StgFreeKeyIndex(keyIndex, keyRefs); }

suts_StgBucketSet* StagingStore::AddKey(const std::vector<uint8_t>& storedKey) {
  sutl_WriteLock hold(orgLock);
  suts_StgBucketSet* set = suts_StgFileKey(keyIndex, keyRefs, RawField(storedKey))->value;
  sets.push_back(set);
  return set;
}

// The key must have been added, since the result of Find is dereferenced unchecked. The field made
// for the lookup is freed here.
suts_StgBucketSet* StagingStore::Set(const std::vector<uint8_t>& storedKey) {
  sutl_RawBytefield key = RawField(storedKey);
  suts_StgBucketSet* set = keyIndex.Find(key)->value;
  key.Free();
  return set;
}

void StagingStore::Append(suts_StgBucketSet* set, uint64_t k, long time, const std::vector<uint8_t>& storedValue) {
  suts_StgPlaceRecord(occupancy, *set, k, currentBucket.load(), nullptr, time, RawField(storedValue));
}

void StagingStore::MarkShipped(suts_StgBucketSet* set, uint64_t k) {
  sutl_WriteLock hold(suts_StgSetLock(*set));
  suts_StgBucket& bucket = set->buckets[suts_StgWindowGeometry::ElementOf(k)];
  bucket.shipped = bucket.head;
}

void StagingStore::Advance(uint64_t newBucket) {
  // Retiring needs the old bucket number, so it comes before the store: moving from 4 to 6 passes
  // 4 and 6.
  suts_StgRetireWindow(occupancy, currentBucket.load(), newBucket);
  currentBucket.store(newBucket);
}
