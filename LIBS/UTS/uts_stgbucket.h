// The staging store of one key: five time buckets of chunked entries, the pending segments of retired
// buckets and the one walk over their tagged words; and the arenas their storage comes from, one per
// bucket element, freed whole once the element's bucket is retired and shipped. Appends take no lock:
// the organizer, the only writer, publishes each entry through its bucket's head.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "utl_arena.h"
#include "utl_bytefield.h"
#include "utl_lock.h"

constexpr int kBucketsPerSet = 5;  // open buckets per key: currentBucket - 4 ... currentBucket
constexpr int kChunkEntries = 7;   // entries of a full-size chunk; fits the 3-bit count of a tagged word
// Entries of a bucket's first chunk. With many series most buckets of a key hold one record or none,
// and a full-size chunk for each would be mostly empty; busy buckets go on in full-size chunks.
constexpr int kFirstChunkEntries = 1;
constexpr uintptr_t kNoChunk = 7;  // tagged word of a bucket without chunk: null address, count 7
constexpr uintptr_t kTagMask = 7;  // low bits of a tagged word: entries used in its chunk

// One staged record. A value longer than the inline bytes points into the arena of the bucket that
// holds the entry (suts_StgBucketArena), never at a heap block of its own: it is never freed by itself.
struct suts_StgBucketEntry {
  void* ref;                // recovery file reference, handed to the recovery writer's Mark when shipped
  long time;                // microseconds
  sutl_RawBytefield value;  // the record's non-key fields in stored form
};

class suts_StgBucketArena;

// Allocated from its bucket's arena with room for capacity entries only; its address is a multiple of 8
// (checked at allocation), so the low 3 bits of a pointer to it are free for the entry count. Entries
// are filled from index 0 upward. Every chunk of a bucket but its newest is full.
struct suts_StgBucketChunk {
  suts_StgBucketChunk* next;  // next older chunk of the same bucket, or null
  // Entries it has room for: kFirstChunkEntries in a bucket's first chunk, else kChunkEntries.
  int32_t capacity;
  suts_StgBucketEntry entries[kChunkEntries];  // the first capacity of them are allocated
};

// One time bucket as two tagged words: chunk address | entries used (1..7); kNoChunk when empty.
// Invariants:
//   1. shipped is kNoChunk or a former value of head; the entry it designates and every older one have
//      been shipped, the entries from head down to shipped (exclusive) have not.
//   2. Every entry from head down, and every chunk's next, was written before head took its value, so a
//      reader that loads head once (acquire) may walk from it while the organizer appends further.
struct suts_StgBucket {
  // Newest chunk and its used count. Written by the organizer thread only: by an append with no lock
  // (a release store, after the entry), by a retirement under the set's write lock. Readers hold the
  // set's read lock, which keeps retirement out; after it, only a pending segment leads to the entries.
  std::atomic<uintptr_t> head{kNoChunk};
  uintptr_t shipped = kNoChunk;  // head when last shipped. Written by the shipper under the set's read lock.
};

// A retired bucket whose newest entries were not shipped yet: the entries from head down to shipped
// (exclusive). It lives in the arena of the retired bucket, which holds its chunks and values too and
// counts it among its pending segments until the shipper releases it.
struct suts_StgPendingSegment {
  suts_StgPendingSegment* next;
  uintptr_t head;
  uintptr_t shipped;
  suts_StgBucketArena* arena;  // the arena of its chunks, its values and itself
};

// The storage of one bucket element across every set: the chunks of its entries, their value bytes beyond
// the inline ones and the pending segments of its retirement, all in one bump arena, freed whole when the
// arena is destroyed, which its storage (suts_StgBucketStorage) does once the element's bucket was retired
// in every set and no pending segment of it is left to ship.
// Allocate: the organizer thread only (appends and retirement). pendingSegments: counted up by the
// organizer under the retiring set's write lock, down by the shipper once a segment is shipped.
class suts_StgBucketArena {
 public:
  suts_StgBucketArena() = default;
  suts_StgBucketArena(const suts_StgBucketArena&) = delete;
  suts_StgBucketArena& operator=(const suts_StgBucketArena&) = delete;

  void* Allocate(size_t bytes, sutl_Arena::Alignment alignment) { return bytesHeld.Allocate(bytes, alignment); }
  size_t Blocks() const { return bytesHeld.Blocks(); }

  // A pending segment of this arena was made (organizer thread) or shipped and let go (shipper thread,
  // once it no longer reads the segment, its chunks or its values).
  void NoteSegment() { pendingSegments.fetch_add(1, std::memory_order_relaxed); }
  void ReleaseSegment() { pendingSegments.fetch_sub(1, std::memory_order_release); }
  // Pending segments not yet let go; 0 means the shipper reads nothing of the arena any more.
  long PendingSegments() const { return pendingSegments.load(std::memory_order_acquire); }

 private:
  sutl_Arena bytesHeld;
  std::atomic<long> pendingSegments{0};
};

// The arenas of a staging store: an open arena per bucket element, which every append to that element
// uses, and the retired arenas that pending segments still need. Organizer thread only; the shipper only
// counts segments down through the arenas.
// Invariants:
//   1. An open arena has no pending segment.
//   2. Every pending segment of a set names a retired arena of this storage.
class suts_StgBucketStorage {
 public:
  suts_StgBucketStorage();
  suts_StgBucketStorage(const suts_StgBucketStorage&) = delete;
  suts_StgBucketStorage& operator=(const suts_StgBucketStorage&) = delete;

  // The open arena of element e.
  suts_StgBucketArena& Element(int element) { return *open[element]; }
  // Element `element` was retired in every set that held an entry there: its arena is retired (freed at
  // once when no pending segment needs it) and a new one opened.
  void RetireElement(int element);
  // Frees the retired arenas whose pending segments were all shipped.
  void ReleaseShipped();
  // Retired arenas not yet freed.
  size_t RetiredArenas() const { return retired.size(); }
  // Whether arena is one of the retired arenas.
  bool IsRetired(const suts_StgBucketArena* arena) const;
  // Checks invariant 1 above (2 is checked by the organizer, which sees the sets); the first one broken
  // is reported as an internal error naming it.
  void CheckInvariants() const;

 private:
  std::unique_ptr<suts_StgBucketArena> open[kBucketsPerSet];
  std::vector<std::unique_ptr<suts_StgBucketArena>> retired;
};

// Everything staged for one key. Bucket k lives in element k mod kBucketsPerSet while
// currentBucket - 4 <= k <= currentBucket. The set's lock, suts_StgSetLock(set), keeps retirement apart
// from readers and guards shipped and pending.
struct suts_StgBucketSet {
  suts_StgBucket buckets[kBucketsPerSet];     // retired under the write lock, appended to without it
  suts_StgPendingSegment* pending = nullptr;  // newest segment first; pushed by the organizer (write
                                              // lock), popped by the shipper (read lock; only reader)
  // The key's position in first-seen order (0 for the first key filed), which is also its place in the
  // organizer's key references: ship requests name sets by it. Set when the key is filed, then constant.
  uint32_t ordinal = 0;
};

// Sets share their locks: a set's lock is one of kSetLockStripes, picked by its ordinal, so that no set
// carries a lock of its own and sets filed one after another have different ones. No thread ever holds
// two sets' locks at once, so sets that share one wait for each other but never deadlock.
constexpr uint32_t kSetLockStripes = 1024;
static_assert((kSetLockStripes & (kSetLockStripes - 1)) == 0, "the stripe is the ordinal's low bits");

// The lock of set: for reading by a ship pass, a query or a check, for writing by a retirement.
// Requires: the set's ordinal is final (set when its key is filed, before another thread sees the set).
sutl_RwLock& suts_StgSetLock(const suts_StgBucketSet& set);

// The entry a tagged word designates: entry (p & 7) - 1 of the chunk at p with the low bits cleared.
// Requires: p designates an entry (count 1..7, chunk not null).
inline suts_StgBucketEntry* suts_StgTaggedEntry(uintptr_t p) {
  return &reinterpret_cast<suts_StgBucketChunk*>(p & ~kTagMask)->entries[(p & kTagMask) - 1];
}

// The one home of the walk rule: from the entry `start` designates, newest to oldest, stopping before
// the position equal to `stop`, or after the oldest entry of the chain. From a bucket's head with stop
// kNoChunk it visits every entry; with stop = shipped only the unshipped ones.
// Requires: the set's lock is held (read or write) for as long as the walk is used.
class suts_StgBucketWalk {
 public:
  explicit suts_StgBucketWalk(uintptr_t start, uintptr_t stop = kNoChunk) : position(start), stopWord(stop) {}

  bool AtEnd() const { return position == kNoChunk || position == stopWord; }
  // Requires: !AtEnd().
  suts_StgBucketEntry& Entry() const { return *suts_StgTaggedEntry(position); }
  // Moves to the next older entry; the last entry of an older chunk follows the first of a newer one,
  // older chunks always being full. Requires: !AtEnd().
  void Next() {
    --position;
    if ((position & kTagMask) == 0) {
      const suts_StgBucketChunk* older = reinterpret_cast<suts_StgBucketChunk*>(position)->next;
      position =
          older == nullptr ? kNoChunk : reinterpret_cast<uintptr_t>(older) + static_cast<uintptr_t>(older->capacity);
    }
  }

 private:
  uintptr_t position;
  uintptr_t stopWord;
};

// A new set on the heap, as a set is built: every head and shipped word kNoChunk, no pending segment,
// ordinal 0. The key index makes its sets in its slab instead (suts_StgFileKey).
suts_StgBucketSet* suts_StgNewBucketSet();

// Lets go of the set's pending segments and frees the set, made by suts_StgNewBucketSet; its entries'
// storage goes with the arenas. Requires: no other thread uses the set any more.
void suts_StgDeleteBucketSet(suts_StgBucketSet* set);
// Lets go of the set's pending segments (its teardown). Requires: as suts_StgDeleteBucketSet.
void suts_StgReleasePendingSegments(suts_StgBucketSet& set);

// Appends one entry, its chunk and value bytes from arena, the arena of the bucket's element: value's
// bytes beyond the inline ones are copied into the arena and value's heap block freed. Allocates a chunk
// when head's chunk is full or absent (kFirstChunkEntries for the bucket's first, kChunkEntries after
// it); a chunk address with any low bit set is the internal error "ERR: 'new' not aligned to 64 bit.".
// The entry is written first and head moved last, with a release store, so a reader walking from any
// head it loaded sees only whole entries. Requires: the caller is the bucket's only writer (the
// organizer thread); no lock; every earlier append to the bucket since it was last retired used arena.
void suts_StgAppendEntry(suts_StgBucket& bucket, suts_StgBucketArena& arena, void* ref, long time,
                         sutl_RawBytefield value);

// Retires bucket element `element`, whose storage is arena: an empty or all-shipped bucket is dropped;
// otherwise its unshipped entries are pushed as a pending segment made in arena. The element is empty
// afterwards. Requires: the set's lock is held for writing.
void suts_StgRetireBucket(suts_StgBucketSet& set, int element, suts_StgBucketArena& arena);

// Unlinks the newest pending segment of the set and returns it; null when there is none.
// Requires: the set's lock is held (the shipper, pending's only other user, holds it for reading).
suts_StgPendingSegment* suts_StgPopPendingSegment(suts_StgBucketSet& set);

// Lets go of a segment taken off a pending list: its arena may be freed from now on, so the caller
// reads nothing of the segment, its chunks or its values afterwards.
void suts_StgReleasePendingSegment(suts_StgPendingSegment* segment);
