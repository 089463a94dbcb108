// Tests of the per-thread free lists: a freed block comes back for the next request of its size class,
// a full list passes whole to a thread that runs out (blocks freed on one thread are reused on
// another), large blocks are never held, and blocks handed out never overlap (the address sanitizer
// checks the sizes and that nothing is lost when threads end).
#include "utl_freelist.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

// A size class that nothing else in this program uses, so its exchange slot holds only this test's list.
constexpr size_t kQuietBytes = kSmallBlockLimit - 8;

// Empties the calling thread's list of the class of bytes, keeping the blocks taken in out.
void TakeHeld(size_t bytes, std::vector<void*>& out) {
  while (sutl_FreeBlocksHeld(bytes) > 0) out.push_back(sutl_AllocateBlock(bytes));
}

TEST(FreeLists, FreedBlockComesBackForItsSizeClassOnly) {
  struct Case {
    size_t freed;
    size_t asked;
    bool same;
  };
  for (const Case& c : {Case{20, 20, true}, Case{13, 24, true}, Case{20, 25, false}, Case{30, 40, true},
                        Case{40, 41, false}, Case{48, 16, false}, Case{kSmallBlockLimit, kSmallBlockLimit - 7, true}}) {
    void* block = sutl_AllocateBlock(c.freed);
    memset(block, 0xab, c.freed);
    sutl_FreeBlock(block, c.freed);
    void* again = sutl_AllocateBlock(c.asked);
    memset(again, 0xcd, c.asked);
    EXPECT_EQ(again == block, c.same) << c.freed << " then " << c.asked;
    sutl_FreeBlock(again, c.asked);
  }
}

TEST(FreeLists, LargeBlocksAreNeverHeld) {
  void* block = sutl_AllocateBlock(kSmallBlockLimit + 1);
  memset(block, 1, kSmallBlockLimit + 1);
  sutl_FreeBlock(block, kSmallBlockLimit + 1);
  EXPECT_EQ(sutl_FreeBlocksHeld(kSmallBlockLimit + 1), 0u);
}

TEST(FreeLists, FullListFreedOnOneThreadIsReusedByAnother) {
  std::vector<void*> mine;
  TakeHeld(kQuietBytes, mine);
  const size_t capacity = sutl_FreeListCapacity(kQuietBytes);
  ASSERT_GT(capacity, 1u);
  std::vector<void*> blocks;
  for (size_t i = 0; i < capacity + 1; ++i) blocks.push_back(sutl_AllocateBlock(kQuietBytes));
  std::thread freer([&] {
    for (void* b : blocks) sutl_FreeBlock(b, kQuietBytes);
    // The first `capacity` blocks went on as one list; the last is held, and freed when the thread ends.
    EXPECT_EQ(sutl_FreeBlocksHeld(kQuietBytes), 1u);
  });
  freer.join();
  const std::set<void*> passed(blocks.begin(), blocks.begin() + static_cast<long>(capacity));
  std::vector<void*> again;
  for (size_t i = 0; i < capacity; ++i) {
    again.push_back(sutl_AllocateBlock(kQuietBytes));
    EXPECT_EQ(passed.count(again.back()), 1u) << "block " << i << " did not come from the other thread";
  }
  EXPECT_EQ(sutl_FreeBlocksHeld(kQuietBytes), 0u);
  for (void* b : again) sutl_FreeBlock(b, kQuietBytes);
  for (void* b : mine) sutl_FreeBlock(b, kQuietBytes);
}

// Random traffic on two threads over every size class: each live block keeps its own byte pattern
// over all the bytes asked for, so a block handed out twice, or short of its size, shows.
TEST(FreeLists, BlocksInUseNeverOverlap) {
  auto traffic = [](unsigned seed) {
    std::mt19937 random(seed);
    std::map<unsigned char*, std::pair<size_t, unsigned char>> live;
    for (int step = 0; step < 20000; ++step) {
      if (live.size() < 200 && (live.empty() || random() % 3 != 0)) {
        size_t bytes = 1 + random() % (kSmallBlockLimit + 64);
        unsigned char mark = static_cast<unsigned char>(random());
        unsigned char* p = static_cast<unsigned char*>(sutl_AllocateBlock(bytes));
        memset(p, mark, bytes);
        live[p] = {bytes, mark};
      } else {
        auto it = live.begin();
        std::advance(it, static_cast<long>(random() % live.size()));
        for (size_t i = 0; i < it->second.first; ++i) ASSERT_EQ(it->first[i], it->second.second);
        sutl_FreeBlock(it->first, it->second.first);
        live.erase(it);
      }
    }
    for (auto& [p, sizeAndMark] : live) sutl_FreeBlock(p, sizeAndMark.first);
  };
  std::thread other(traffic, 7u);
  traffic(11u);
  other.join();
}

}  // namespace
