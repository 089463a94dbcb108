// The staging store's chunk storage: allocation and freeing of chunks, append, retirement into pending
// segments, and the teardown of a whole set. Every value and chunk is freed exactly once.
#include "uts_stgbucket.h"

#include <stddef.h>

#include <new>

#include "utl_assert.h"

namespace {

suts_StgBucketChunk* ChunkOf(uintptr_t p) { return reinterpret_cast<suts_StgBucketChunk*>(p & ~kTagMask); }

// The bytes a chunk of capacity entries takes: its header and those entries only.
size_t ChunkBytes(int32_t capacity) {
  return offsetof(suts_StgBucketChunk, entries) + static_cast<size_t>(capacity) * sizeof(suts_StgBucketEntry);
}

// Frees the value bytes of every entry from start down to stop (exclusive), setting their lengths to 0.
void FreeValues(uintptr_t start, uintptr_t stop) {
  for (suts_StgBucketWalk walk(start, stop); !walk.AtEnd(); walk.Next()) walk.Entry().value.Free();
}

// One stripe of the sets' locks, on a cache line of its own, so that a retirement's write of one does
// not slow the readers of its neighbours.
struct alignas(64) LockStripe {
  sutl_RwLock lock;
};
LockStripe setLocks[kSetLockStripes];

}  // namespace

sutl_RwLock& suts_StgSetLock(const suts_StgBucketSet& set) {
  return setLocks[set.ordinal & (kSetLockStripes - 1)].lock;
}

suts_StgBucketSet* suts_StgNewBucketSet() {
  suts_StgBucketSet* set = new suts_StgBucketSet;
  for (suts_StgBucket& bucket : set->buckets) {
    bucket.head.store(kNoChunk, std::memory_order_relaxed);
    bucket.shipped = kNoChunk;
  }
  set->pending = nullptr;
  set->ordinal = 0;
  return set;
}

void suts_StgDeleteBucketSet(suts_StgBucketSet* set) {
  for (suts_StgBucket& bucket : set->buckets) {
    const uintptr_t head = bucket.head.load(std::memory_order_relaxed);
    FreeValues(head, kNoChunk);
    suts_StgFreeChunks(head);
    bucket.head.store(kNoChunk, std::memory_order_relaxed);
    bucket.shipped = kNoChunk;
  }
  while (suts_StgPendingSegment* segment = suts_StgPopPendingSegment(*set)) {
    FreeValues(segment->head, segment->shipped);
    suts_StgFreePendingSegment(segment);
  }
  delete set;
}

void suts_StgAppendEntry(suts_StgBucket& bucket, void* ref, long time, sutl_RawBytefield value) {
  // Only this thread writes head, so the relaxed load reads its own last store.
  uintptr_t head = bucket.head.load(std::memory_order_relaxed);
  suts_StgBucketChunk* newest = ChunkOf(head);
  if (newest == nullptr || static_cast<int32_t>(head & kTagMask) == newest->capacity) {
    const int32_t capacity = newest == nullptr ? kFirstChunkEntries : kChunkEntries;
    auto* chunk = static_cast<suts_StgBucketChunk*>(::operator new(ChunkBytes(capacity)));
    uintptr_t address = reinterpret_cast<uintptr_t>(chunk);
    SUTL_ASSERT((address & kTagMask) == 0, "ERR: 'new' not aligned to 64 bit.");
    chunk->next = newest;
    chunk->capacity = capacity;
    head = address;
  }
  suts_StgBucketEntry& entry = ChunkOf(head)->entries[head & kTagMask];
  entry.ref = ref;
  entry.time = time;
  entry.value = value;
  bucket.head.store(head + 1, std::memory_order_release);
}

void suts_StgRetireBucket(suts_StgBucketSet& set, int element) {
  suts_StgBucket& bucket = set.buckets[element];
  const uintptr_t head = bucket.head.load(std::memory_order_relaxed);
  if (ChunkOf(head) == nullptr) return;
  if (head == bucket.shipped) {
    FreeValues(head, kNoChunk);
    suts_StgFreeChunks(head);
  } else {
    if (bucket.shipped != kNoChunk) {
      // The shipped prefix: its values go now, and its chunk becomes the segment's oldest.
      FreeValues(bucket.shipped, kNoChunk);
      suts_StgBucketChunk* oldest = ChunkOf(bucket.shipped);
      suts_StgFreeChunks(reinterpret_cast<uintptr_t>(oldest->next));
      oldest->next = nullptr;
    }
    set.pending = new suts_StgPendingSegment{set.pending, head, bucket.shipped};
  }
  // Readers are kept out by the write lock, so the store needs no ordering of its own.
  bucket.head.store(kNoChunk, std::memory_order_relaxed);
  bucket.shipped = kNoChunk;
}

void suts_StgFreeChunks(uintptr_t head) {
  suts_StgBucketChunk* chunk = ChunkOf(head);
  while (chunk != nullptr) {
    suts_StgBucketChunk* older = chunk->next;
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDelete): the analyzer cannot follow the tagged word
    ::operator delete(chunk);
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
