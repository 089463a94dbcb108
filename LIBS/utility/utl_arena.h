// A bump arena: room handed out by moving a cursor through large blocks, never freed piece by piece;
// every block goes at once when the arena is destroyed. For storage whose pieces all end together.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bytes of an arena's ordinary block; a piece too long to share one gets a block of its own.
constexpr size_t kArenaBlockBytes = 64 * 1024;
// Pieces longer than this get a block of their own, so that a block wastes at most this much at its end.
constexpr size_t kArenaSharedLimit = kArenaBlockBytes / 16;

// Belongs to one thread at a time (its owner's); no lock.
class sutl_Arena {
 public:
  // Where a piece may start.
  enum Alignment { kAnyAddress, kEightBytes };

  sutl_Arena() = default;
  // Frees every block.
  ~sutl_Arena();
  sutl_Arena(const sutl_Arena&) = delete;
  sutl_Arena& operator=(const sutl_Arena&) = delete;

  // bytes bytes (above 0), at an address that is a multiple of 8 when alignment says so. Ends the
  // process with a message should memory run out. Inline while the newest block has room.
  void* Allocate(size_t bytes, Alignment alignment) {
    const size_t padding = alignment == kEightBytes ? PaddingToEight() : 0;
    if (bytes > kArenaSharedLimit || cursor == nullptr || static_cast<size_t>(limit - cursor) < padding + bytes) {
      return AllocateInNewBlock(bytes);
    }
    void* p = cursor + padding;
    cursor += padding + bytes;
    return p;
  }
  // Blocks held, ordinary and own ones.
  size_t Blocks() const { return blockCount; }

 private:
  struct Block {
    Block* next;  // the block made before it
  };
  static constexpr uintptr_t kEightByteMask = 7;
  // Bytes from the cursor to the next multiple of 8.
  size_t PaddingToEight() const {
    return static_cast<size_t>((kEightByteMask + 1 - (reinterpret_cast<uintptr_t>(cursor) & kEightByteMask)) &
                               kEightByteMask);
  }
  // Starts a block with room for bytes after its header, linked in front of the others.
  unsigned char* NewBlock(size_t bytes);
  // Allocate when the newest block has no room: a block of its own for a long piece, else a new ordinary
  // block (eight-byte aligned at its start) that the piece begins.
  void* AllocateInNewBlock(size_t bytes);

  Block* blocks = nullptr;          // newest first
  unsigned char* cursor = nullptr;  // next free byte of the newest ordinary block
  unsigned char* limit = nullptr;   // end of the newest ordinary block
  size_t blockCount = 0;
};
