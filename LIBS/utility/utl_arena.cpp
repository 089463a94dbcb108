// The bump arena's blocks: taken from the heap one at a time, freed all together.
#include "utl_arena.h"

#include <stdint.h>
#include <stdlib.h>

#include "utl_log.h"

namespace {

constexpr uintptr_t kEightByteMask = 7;

}  // namespace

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

void* sutl_Arena::Allocate(size_t bytes, Alignment alignment) {
  if (bytes > kArenaSharedLimit) return NewBlock(bytes);  // malloc's alignment covers eight bytes
  size_t padding = 0;
  if (alignment == kEightBytes)
    padding = (kEightByteMask + 1 - (reinterpret_cast<uintptr_t>(cursor) & kEightByteMask)) & kEightByteMask;
  if (cursor == nullptr || static_cast<size_t>(limit - cursor) < padding + bytes) {
    cursor = NewBlock(kArenaBlockBytes);  // starts eight-byte aligned
    limit = cursor + kArenaBlockBytes;
    padding = 0;
  }
  void* p = cursor + padding;
  cursor += padding + bytes;
  return p;
}
