// Heap storage of raw byte fields longer than the inline bytes.
#include "utl_bytefield.h"

#include <stdio.h>
#include <stdlib.h>

void sutl_RawBytefield::Allocate(int32_t len) {
  length = len;
  if (len <= kInlineBytes) return;
  unsigned char* p = static_cast<unsigned char*>(malloc(static_cast<size_t>(len)));
  if (p == nullptr) {
    perror("sutl_RawBytefield::Allocate");
    abort();
  }
  SetHeapBytes(p);
}

void sutl_RawBytefield::Free() {
  if (length > kInlineBytes) free(HeapBytes());
  length = 0;
}
