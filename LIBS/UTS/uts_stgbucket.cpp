// The staging store's chunk storage: the arenas and their release, append, retirement into pending
// segments, and the teardown of a whole set. No chunk, value or segment is freed by itself: each arena
// frees its blocks at once, after the last reader of its bucket is done.
#include "uts_stgbucket.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "utl_assert.h"

namespace {

suts_StgBucketChunk* ChunkOf(uintptr_t p) { return reinterpret_cast<suts_StgBucketChunk*>(p & ~kTagMask); }

// The bytes a chunk of capacity entries takes: its header and those entries only.
size_t ChunkBytes(int32_t capacity) {
  return offsetof(suts_StgBucketChunk, entries) + static_cast<size_t>(capacity) * sizeof(suts_StgBucketEntry);
}

// One stripe of the sets' locks, on a cache line of its own, so that a retirement's write of one does
// not slow the readers of its neighbours.
struct alignas(64) LockStripe {
  sutl_RwLock lock;
};
LockStripe setLocks[kSetLockStripes];

}  // namespace

suts_StgBucketStorage::suts_StgBucketStorage() {
  for (std::unique_ptr<suts_StgBucketArena>& arena : open) arena = std::make_unique<suts_StgBucketArena>();
}

void suts_StgBucketStorage::RetireElement(int element) {
  retired.push_back(std::move(open[element]));
  open[element] = std::make_unique<suts_StgBucketArena>();
  ReleaseShipped();
}

void suts_StgBucketStorage::ReleaseShipped() {
  retired.erase(
      std::remove_if(retired.begin(), retired.end(),
                     [](const std::unique_ptr<suts_StgBucketArena>& arena) { return arena->PendingSegments() == 0; }),
      retired.end());
}

bool suts_StgBucketStorage::IsRetired(const suts_StgBucketArena* arena) const {
  return std::any_of(retired.begin(), retired.end(),
                     [arena](const std::unique_ptr<suts_StgBucketArena>& held) { return held.get() == arena; });
}

void suts_StgBucketStorage::CheckInvariants() const {
  for (const std::unique_ptr<suts_StgBucketArena>& arena : open) {
    SUTL_ASSERT(arena->PendingSegments() == 0,
                "ERROR, bucket storage invariant 1 broken: an open arena has a pending segment.");
  }
}

sutl_RwLock& suts_StgSetLock(const suts_StgBucketSet& set) {
  return setLocks[set.ordinal & (kSetLockStripes - 1)].lock;
}

suts_StgBucketSet* suts_StgNewBucketSet() { return new suts_StgBucketSet; }

void suts_StgDeleteBucketSet(suts_StgBucketSet* set) {
  suts_StgReleasePendingSegments(*set);
  delete set;
}

void suts_StgReleasePendingSegments(suts_StgBucketSet& set) {
  while (suts_StgPendingSegment* segment = suts_StgPopPendingSegment(set)) suts_StgReleasePendingSegment(segment);
}

void suts_StgAppendEntry(suts_StgBucket& bucket, suts_StgBucketArena& arena, void* ref, long time,
                         sutl_RawBytefield value) {
  // Only this thread writes head, so the relaxed load reads its own last store.
  uintptr_t head = bucket.head.load(std::memory_order_relaxed);
  suts_StgBucketChunk* newest = ChunkOf(head);
  if (newest == nullptr || static_cast<int32_t>(head & kTagMask) == newest->capacity) {
    const int32_t capacity = newest == nullptr ? kFirstChunkEntries : kChunkEntries;
    auto* chunk = static_cast<suts_StgBucketChunk*>(arena.Allocate(ChunkBytes(capacity), sutl_Arena::kEightBytes));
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
  if (value.length > sutl_RawBytefield::kInlineBytes) {
    const size_t length = static_cast<size_t>(value.length);
    auto* bytes = static_cast<unsigned char*>(arena.Allocate(length, sutl_Arena::kAnyAddress));
    memcpy(bytes, value.HeapBytes(), length);
    entry.value.SetHeapBytes(bytes);
    value.Free();
  }
  bucket.head.store(head + 1, std::memory_order_release);
}

void suts_StgRetireBucket(suts_StgBucketSet& set, int element, suts_StgBucketArena& arena) {
  suts_StgBucket& bucket = set.buckets[element];
  const uintptr_t head = bucket.head.load(std::memory_order_relaxed);
  if (ChunkOf(head) == nullptr) return;
  if (head != bucket.shipped) {
    void* storage = arena.Allocate(sizeof(suts_StgPendingSegment), sutl_Arena::kEightBytes);
    set.pending = new (storage) suts_StgPendingSegment{set.pending, head, bucket.shipped, &arena};
    arena.NoteSegment();
  }
  // Readers are kept out by the write lock, so the store needs no ordering of its own.
  bucket.head.store(kNoChunk, std::memory_order_relaxed);
  bucket.shipped = kNoChunk;
}

suts_StgPendingSegment* suts_StgPopPendingSegment(suts_StgBucketSet& set) {
  suts_StgPendingSegment* segment = set.pending;
  if (segment != nullptr) set.pending = segment->next;
  return segment;
}

void suts_StgReleasePendingSegment(suts_StgPendingSegment* segment) { segment->arena->ReleaseSegment(); }
