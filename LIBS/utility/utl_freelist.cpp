// The per-thread free lists: one singly linked list per size class, the link kept in the free block's
// first bytes. A thread whose list of a class is full hands the whole list to that class's exchange
// slot (when the slot is empty, else to the heap); a thread whose list is empty takes the slot's list.
// So blocks allocated on one thread and freed on another (a record's value, made by the receiver and
// freed by the organizer) come back to the allocating thread a list at a time, without a lock.
#include "utl_freelist.h"

#include <stdlib.h>

#include <atomic>

#include "utl_log.h"

namespace {

constexpr size_t ClassOf(size_t bytes) {
  return bytes <= kSmallestClassBytes ? 0 : (bytes - kSmallestClassBytes + kSizeClassBytes - 1) / kSizeClassBytes;
}
constexpr size_t kSizeClasses = ClassOf(kSmallBlockLimit) + 1;

// A free block. The first block of a list handed to an exchange slot also carries the list's length.
struct FreeBlock {
  FreeBlock* next;
  size_t count;  // in a list's first block only: the blocks of the list
};
static_assert(sizeof(FreeBlock) <= kSmallestClassBytes, "a free block holds its link and count");

size_t ClassBytes(size_t c) { return kSmallestClassBytes + c * kSizeClassBytes; }
// Blocks a thread keeps at most in the list of class c.
size_t ClassCapacity(size_t c) { return kFreeListBytes / ClassBytes(c); }

void FreeList(FreeBlock* head) {
  while (head != nullptr) {
    FreeBlock* block = head;
    head = block->next;
    free(block);
  }
}

// One full list per class waiting to be taken by an allocating thread, or null. Swapped whole with
// exchange and compare-exchange against null, so a list is always taken by exactly one thread.
struct ExchangeSlots {
  std::atomic<FreeBlock*> slots[kSizeClasses] = {};
  ~ExchangeSlots() {
    for (std::atomic<FreeBlock*>& slot : slots) FreeList(slot.exchange(nullptr));
  }
};
ExchangeSlots exchange;

// Class c holds blocks of ClassBytes(c) bytes, all allocated with that size.
// Invariants: held[c] is the length of the list at heads[c]; held[c] <= ClassCapacity(c).
struct ThreadFreeLists {
  FreeBlock* heads[kSizeClasses] = {};
  size_t held[kSizeClasses] = {};

  ThreadFreeLists() = default;
  ThreadFreeLists(const ThreadFreeLists&) = delete;
  ThreadFreeLists& operator=(const ThreadFreeLists&) = delete;
  ~ThreadFreeLists() {
    for (FreeBlock* head : heads) FreeList(head);
  }
};
thread_local ThreadFreeLists freeLists;

void* HeapBlock(size_t bytes) {
  void* p = malloc(bytes);
  if (p == nullptr) {
    sutl_LogErrno(sutl_LogLevel::kError, "", "sutl_AllocateBlock");
    abort();
  }
  return p;
}

}  // namespace

void* sutl_AllocateBlock(size_t bytes) {
  if (bytes > kSmallBlockLimit) return HeapBlock(bytes);
  const size_t c = ClassOf(bytes);
  FreeBlock* block = freeLists.heads[c];
  if (block == nullptr) {
    block = exchange.slots[c].exchange(nullptr, std::memory_order_acquire);
    if (block == nullptr) return HeapBlock(ClassBytes(c));
    freeLists.held[c] = block->count;
  }
  freeLists.heads[c] = block->next;
  --freeLists.held[c];
  return block;
}

void sutl_FreeBlock(void* p, size_t bytes) {
  if (bytes > kSmallBlockLimit) {
    free(p);
    return;
  }
  const size_t c = ClassOf(bytes);
  if (freeLists.held[c] == ClassCapacity(c)) {
    // The list is full: it goes to the exchange slot, or back to the heap when the slot is taken.
    FreeBlock* full = freeLists.heads[c];
    full->count = freeLists.held[c];
    FreeBlock* empty = nullptr;
    if (!exchange.slots[c].compare_exchange_strong(empty, full, std::memory_order_release, std::memory_order_relaxed)) {
      FreeList(full);
    }
    freeLists.heads[c] = nullptr;
    freeLists.held[c] = 0;
  }
  FreeBlock* block = static_cast<FreeBlock*>(p);
  block->next = freeLists.heads[c];
  freeLists.heads[c] = block;
  ++freeLists.held[c];
}

size_t sutl_FreeBlocksHeld(size_t bytes) { return bytes > kSmallBlockLimit ? 0 : freeLists.held[ClassOf(bytes)]; }

size_t sutl_FreeListCapacity(size_t bytes) { return bytes > kSmallBlockLimit ? 0 : ClassCapacity(ClassOf(bytes)); }
