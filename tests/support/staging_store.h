// Test support: a staging store built by hand, shaped as the organizer's: the key index with one bucket
// set per key, the key references in order of arrival, the ship position in them, and the current
// bucket. Tests of the shipper and of the query engine run on it without an organizer thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include "utl_listbase.h"
#include "utl_lock.h"
#include "uts_stgbucket.h"
#include "uts_stgkeyindex.h"
#include "uts_stgqueries.h"
#include "uts_stgwindow.h"

class StagingStore {
 public:
  StagingStore();
  // Frees every key, its bucket set and the values still in it.
  ~StagingStore();
  StagingStore(const StagingStore&) = delete;
  StagingStore& operator=(const StagingStore&) = delete;

  // What the query engine reads.
  suts_StgQuerySource Source() { return {&orgLock, &keyIndex, &currentBucket}; }

  // Adds a key (its stored bytes) with an empty bucket set, to the index and to the key references.
  suts_StgBucketSet* AddKey(const std::vector<uint8_t>& storedKey);
  // The bucket set of a key added before.
  suts_StgBucketSet* Set(const std::vector<uint8_t>& storedKey);
  // Places a record in bucket k, which must be open, as the organizer does (no log reference), noting
  // it in occupancy.
  void Append(suts_StgBucketSet* set, uint64_t k, long time, const std::vector<uint8_t>& storedValue);
  // What a ship pass does to bucket k: everything in it counts as shipped.
  void MarkShipped(suts_StgBucketSet* set, uint64_t k);
  // Moves the window as the organizer does: retire in the sets occupancy lists, then publish the new
  // bucket.
  void Advance(uint64_t newBucket);

  sutl_RwLock orgLock;
  suts_StgKeyIndex keyIndex;     // Written under orgLock.
  suts_StgKeyRefList keyRefs;    // Appended under orgLock.
  sutl_list_base_iter keysSent;  // the shipper's position in keyRefs
  std::atomic<uint64_t> currentBucket{4};
  suts_StgOccupancy occupancy;           // the sets Append placed records in; test thread only
  std::vector<suts_StgBucketSet*> sets;  // every key's set, in the order added; test thread only
};

// A byte field holding a copy of bytes.
sutl_RawBytefield RawField(const std::vector<uint8_t>& bytes);
