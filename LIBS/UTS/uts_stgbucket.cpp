// The staging store's chunk storage: allocation and freeing of chunks, append, retirement into pending
// segments, and the teardown of a whole set. Every value and chunk is freed exactly once.
#include "uts_stgbucket.h"

#include "utl_assert.h"

namespace {

suts_StgBucketChunk* ChunkOf(uintptr_t p) { return reinterpret_cast<suts_StgBucketChunk*>(p & ~kTagMask); }

// Frees the value bytes of every entry from start down to stop (exclusive), setting their lengths to 0.
void FreeValues(uintptr_t start, uintptr_t stop) {
  for (suts_StgBucketWalk walk(start, stop); !walk.AtEnd(); walk.Next()) walk.Entry().value.Free();
}

}  // namespace

suts_StgBucketSet* suts_StgNewBucketSet() {
  suts_StgBucketSet* set = new suts_StgBucketSet;
  for (suts_StgBucket& bucket : set->buckets) bucket.head = bucket.shipped = kNoChunk;
  set->pending = nullptr;
  return set;
}

void suts_StgDeleteBucketSet(suts_StgBucketSet* set) {
  for (suts_StgBucket& bucket : set->buckets) {
    FreeValues(bucket.head, kNoChunk);
    suts_StgFreeChunks(bucket.head);
    bucket.head = bucket.shipped = kNoChunk;
  }
  while (suts_StgPendingSegment* segment = suts_StgPopPendingSegment(*set)) {
    FreeValues(segment->head, segment->shipped);
    suts_StgFreePendingSegment(segment);
  }
  delete set;
}

void suts_StgAppendEntry(suts_StgBucket& bucket, void* ref, long time, sutl_RawBytefield value) {
  if ((bucket.head & kTagMask) == kTagMask) {
    suts_StgBucketChunk* chunk = new suts_StgBucketChunk;
    uintptr_t address = reinterpret_cast<uintptr_t>(chunk);
    SUTL_ASSERT((address & kTagMask) == 0, "ERR: 'new' not aligned to 64 bit.");
    chunk->next = ChunkOf(bucket.head);
    bucket.head = address;
  }
  suts_StgBucketEntry& entry = ChunkOf(bucket.head)->entries[bucket.head & kTagMask];
  entry.ref = ref;
  entry.time = time;
  entry.value = value;
  ++bucket.head;
}

void suts_StgRetireBucket(suts_StgBucketSet& set, int element) {
  suts_StgBucket& bucket = set.buckets[element];
  if (ChunkOf(bucket.head) == nullptr) return;
  if (bucket.head == bucket.shipped) {
    FreeValues(bucket.head, kNoChunk);
    suts_StgFreeChunks(bucket.head);
  } else {
    if (bucket.shipped != kNoChunk) {
      // The shipped prefix: its values go now, and its chunk becomes the segment's oldest.
      FreeValues(bucket.shipped, kNoChunk);
      suts_StgBucketChunk* oldest = ChunkOf(bucket.shipped);
      suts_StgFreeChunks(reinterpret_cast<uintptr_t>(oldest->next));
      oldest->next = nullptr;
    }
    set.pending = new suts_StgPendingSegment{set.pending, bucket.head, bucket.shipped};
  }
  bucket.head = bucket.shipped = kNoChunk;
}

void suts_StgFreeChunks(uintptr_t head) {
  suts_StgBucketChunk* chunk = ChunkOf(head);
  while (chunk != nullptr) {
    suts_StgBucketChunk* older = chunk->next;
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDelete): the analyzer cannot follow the tagged word
    delete chunk;
    chunk = older;
  }
}

suts_StgPendingSegment* suts_StgPopPendingSegment(suts_StgBucketSet& set) {
  suts_StgPendingSegment* segment = set.pending;
  if (segment != nullptr) set.pending = segment->next;
  return segment;
}

void suts_StgFreePendingSegment(suts_StgPendingSegment* segment) {
  suts_StgFreeChunks(segment->head);
  delete segment;
}
