// The bump arena's blocks: taken from the heap one at a time, freed all together.
#include "utl_arena.h"

#include <stdlib.h>

#include "utl_log.h"

sutl_Arena::~sutl_Arena() {
  while (blocks != nullptr) {
    Block* older = blocks->next;
    free(blocks);
    blocks = older;
  }
}

unsigned char* sutl_Arena::NewBlock(size_t bytes) {
  auto* block = static_cast<Block*>(malloc(sizeof(Block) + bytes));
  if (block == nullptr) {
    sutl_LogErrno(sutl_LogLevel::kError, "", "sutl_Arena: allocating a block");
    abort();
  }
  block->next = blocks;
  blocks = block;
  ++blockCount;
  return reinterpret_cast<unsigned char*>(block + 1);
}

void* sutl_Arena::AllocateInNewBlock(size_t bytes) {
  if (bytes > kArenaSharedLimit) return NewBlock(bytes);  // malloc's alignment covers eight bytes
  cursor = NewBlock(kArenaBlockBytes);
  limit = cursor + kArenaBlockBytes;
  void* p = cursor;
  cursor += bytes;
  return p;
}
