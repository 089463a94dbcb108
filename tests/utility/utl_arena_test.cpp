// Tests of the bump arena: packing, alignment, own blocks for long pieces, and the start of a new block.
#include "utl_arena.h"

#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

namespace {

// The arena hands out eight-byte aligned room on request and any address otherwise, packs small
// requests into one block and gives a long value a block of its own without spoiling the shared one.
TEST(ArenaTest, PacksSmallRequestsAndGivesLongOnesTheirOwnBlock) {
  sutl_Arena arena;
  auto* a = static_cast<unsigned char*>(arena.Allocate(3, sutl_Arena::kAnyAddress));
  auto* b = static_cast<unsigned char*>(arena.Allocate(5, sutl_Arena::kAnyAddress));
  EXPECT_EQ(b, a + 3);
  auto* c = static_cast<unsigned char*>(arena.Allocate(16, sutl_Arena::kEightBytes));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 8, 0u);
  EXPECT_GE(c, b + 5);
  EXPECT_LT(c, b + 5 + 8);
  EXPECT_EQ(arena.Blocks(), 1u);
  void* own = arena.Allocate(kArenaSharedLimit + 1, sutl_Arena::kAnyAddress);
  memset(own, 0xab, kArenaSharedLimit + 1);
  EXPECT_EQ(arena.Blocks(), 2u);
  auto* d = static_cast<unsigned char*>(arena.Allocate(1, sutl_Arena::kAnyAddress));
  EXPECT_EQ(d, c + 16);  // the shared block goes on
  for (size_t filled = 0; filled < kArenaBlockBytes; filled += kArenaSharedLimit) {
    arena.Allocate(kArenaSharedLimit, sutl_Arena::kAnyAddress);
  }
  EXPECT_EQ(arena.Blocks(), 3u);  // a full shared block starts the next
}

// An aligned piece whose padding would run past the end of the block starts the next block instead.
TEST(ArenaTest, AlignedPieceThatDoesNotFitAfterItsPaddingStartsANewBlock) {
  sutl_Arena arena;
  auto* first = static_cast<unsigned char*>(arena.Allocate(1, sutl_Arena::kAnyAddress));
  size_t used = 1;
  while (used + kArenaSharedLimit <= kArenaBlockBytes - 3) {
    arena.Allocate(kArenaSharedLimit, sutl_Arena::kAnyAddress);
    used += kArenaSharedLimit;
  }
  arena.Allocate(kArenaBlockBytes - 3 - used, sutl_Arena::kAnyAddress);  // 3 bytes left, the cursor unaligned
  EXPECT_EQ(arena.Blocks(), 1u);
  auto* aligned = static_cast<unsigned char*>(arena.Allocate(2, sutl_Arena::kEightBytes));
  EXPECT_EQ(arena.Blocks(), 2u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 8, 0u);
  EXPECT_TRUE(aligned < first || aligned >= first + kArenaBlockBytes);
}

}  // namespace
