// Heap storage of raw byte fields longer than the inline bytes, from the calling thread's free lists
// (a long field from the heap itself).
#include "utl_bytefield.h"

#include "utl_freelist.h"

void sutl_RawBytefield::AllocateHeap(int32_t len) {
  SetHeapBytes(static_cast<unsigned char*>(sutl_AllocateBlock(static_cast<size_t>(len))));
}

void sutl_RawBytefield::FreeHeap() { sutl_FreeBlock(HeapBytes(), static_cast<size_t>(length)); }
