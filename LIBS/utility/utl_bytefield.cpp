// Heap storage of raw byte fields longer than the inline bytes.
#include "utl_bytefield.h"

#include <stdio.h>
#include <stdlib.h>

void sutl_RawBytefield::AllocateHeap(int32_t len) {
  unsigned char* p = static_cast<unsigned char*>(malloc(static_cast<size_t>(len)));
  if (p == nullptr) {
    perror("sutl_RawBytefield::Allocate");
    abort();
  }
  SetHeapBytes(p);
}

void sutl_RawBytefield::FreeHeap() { free(HeapBytes()); }
