// Per-thread free lists of small heap blocks: the byte fields' heap arrays and the block queue's blocks
// and nodes come from here, so that a thread that frees and allocates blocks of one size over and over
// (a frame's words, a record's value) reuses its own blocks instead of going through malloc each time.
// A block may be freed on any thread: each thread keeps at most kFreeListBytes per size class, and a
// full list is passed on whole to a thread that runs out (or back to the heap); a thread frees what it
// keeps when it ends.
#pragma once

#include <stddef.h>

// Blocks up to this many bytes are kept in the free lists, in size classes kSizeClassBytes apart from
// kSmallestClassBytes on (24, 40, 56, ...: what malloc hands out for its 16-byte chunk steps, so that
// a block takes no more heap than a malloc of its own size would); larger ones go straight to the heap.
constexpr size_t kSmallBlockLimit = 512;
constexpr size_t kSmallestClassBytes = 24;
constexpr size_t kSizeClassBytes = 16;
// Bytes a thread keeps at most in the free list of one size class.
constexpr size_t kFreeListBytes = 64 * 1024;

// A block of at least bytes bytes (bytes > 0), aligned for any plain type. Ends the process with a
// message should memory run out.
void* sutl_AllocateBlock(size_t bytes);
// Requires: p came from sutl_AllocateBlock with the same bytes (on any thread), and is not used again.
void sutl_FreeBlock(void* p, size_t bytes);
// Blocks of the size class of bytes held in the calling thread's free list, and the most that list
// keeps before it is passed on whole; both 0 for a block too large to be kept.
size_t sutl_FreeBlocksHeld(size_t bytes);
size_t sutl_FreeListCapacity(size_t bytes);
