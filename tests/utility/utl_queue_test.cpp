// Tests of the block queue: FIFO order, one block per blockSize entries, reuse of the spare block and the
// empty state, seen through the block list; the address sanitizer checks that the destructor frees all.
#include "utl_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

namespace {

using Queue = sutl_QUEUE<long>;

// The block array behind the queue's newest block.
long* NewestBlock(const Queue& q) { return Queue::BlockList::ValueOf(q.newestBlock); }

void ExpectEmptyState(Queue& q) {
  EXPECT_EQ(q.numEntries, 0);
  EXPECT_TRUE(q.blocks.IsEmpty());
  EXPECT_EQ(q.addIndex, -1);
  EXPECT_EQ(q.getIndex, q.blockSize);
  sutl_list_base_iter parked;
  parked.MakeEnd();
  EXPECT_EQ(q.newestBlock, parked);
  EXPECT_EQ(q.oldestBlock, parked);
}

// The entries, front to back, as ForEach visits them.
std::deque<long> Contents(const Queue& q) {
  std::deque<long> entries;
  q.ForEach([&entries](long value) { entries.push_back(value); });
  return entries;
}

TEST(BlockQueue, NewQueueIsEmpty) {
  Queue q(32);
  ExpectEmptyState(q);
  EXPECT_EQ(q.spareBlock, nullptr);
}

TEST(BlockQueue, OneBlockPerBlockSizeEntriesAndDrainKeepsOneSpare) {
  Queue q(32);
  for (long i = 0; i < 32; ++i) q.Add(i);
  EXPECT_EQ(q.blocks.Size(), 1);
  EXPECT_EQ(q.addIndex, -1);
  q.Add(32);
  EXPECT_EQ(q.blocks.Size(), 2);
  for (long i = 0; i < 33; ++i) EXPECT_EQ(q.Get(), i);
  ExpectEmptyState(q);
  EXPECT_NE(q.spareBlock, nullptr);
}

TEST(BlockQueue, AddAfterEmptyingReusesTheSpareBlock) {
  Queue q(8);
  q.Add(1);
  long* first = NewestBlock(q);
  q.Get();
  EXPECT_EQ(q.spareBlock, first);
  q.Add(2);
  EXPECT_EQ(NewestBlock(q), first);
  EXPECT_EQ(q.spareBlock, nullptr);
  EXPECT_EQ(q.Get(), 2);
}

TEST(BlockQueue, OneEntryAtATimeKeepsUsingOneBlock) {
  Queue q(4);
  q.Add(0);
  long* block = NewestBlock(q);
  for (long i = 0; i < 100; ++i) {
    EXPECT_EQ(q.Get(), i);
    EXPECT_EQ(q.spareBlock, block);
    q.Add(i + 1);
    ASSERT_EQ(NewestBlock(q), block);
    EXPECT_EQ(q.blocks.Size(), 1);
  }
}

TEST(BlockQueue, DrainingThreeBlocksKeepsOneOfThemAsSpare) {
  Queue q(8);
  std::set<long*> used;
  for (long i = 0; i < 24; ++i) {
    q.Add(i);
    used.insert(NewestBlock(q));
  }
  EXPECT_EQ(used.size(), 3u);
  EXPECT_EQ(q.blocks.Size(), 3);
  for (long i = 0; i < 24; ++i) EXPECT_EQ(q.Get(), i);
  ExpectEmptyState(q);
  EXPECT_EQ(used.count(q.spareBlock), 1u);
}

TEST(BlockQueue, RandomTrafficMatchesAFifoModel) {
  for (long blockSize : {1L, 2L, 8L, 32L}) {
    Queue q(blockSize);
    std::deque<long> model;
    std::mt19937 rng(static_cast<unsigned>(blockSize));
    long next = 0;
    for (int step = 0; step < 20000; ++step) {
      // Phases that mostly grow, then mostly shrink, cross many block boundaries both ways.
      bool growing = (step / 500) % 2 == 0;
      bool add = growing ? rng() % 4 != 0 : rng() % 4 == 0;
      if (add || model.empty()) {
        q.Add(next);
        model.push_back(next++);
      } else {
        ASSERT_EQ(q.Get(), model.front()) << "block size " << blockSize << " step " << step;
        model.pop_front();
      }
      ASSERT_EQ(q.numEntries, static_cast<long>(model.size()));
      // Blocks in use never exceed what the entries need plus a partly read and a partly filled one.
      ASSERT_LE(q.blocks.Size(), static_cast<long>(model.size()) / blockSize + 2);
      if (!model.empty()) {
        ASSERT_EQ(q.Front(), model.front()) << "block size " << blockSize << " step " << step;
        ASSERT_EQ(q.Back(), model.back()) << "block size " << blockSize << " step " << step;
      }
      if (step % 7 == 0) {
        ASSERT_EQ(Contents(q), model) << "block size " << blockSize << " step " << step;
      }
    }
    while (!model.empty()) {
      ASSERT_EQ(q.Get(), model.front());
      model.pop_front();
    }
    ExpectEmptyState(q);
  }
}

// The front and back entries change in place, across block boundaries, and Get returns what was written.
TEST(BlockQueue, FrontAndBackChangeTheEntriesInPlace) {
  Queue q(4);
  for (long i = 0; i < 9; ++i) {  // three blocks: 4 + 4 + 1 entries
    q.Add(i);
    q.Back() += 100;
    EXPECT_EQ(q.Back(), i + 100);
    EXPECT_EQ(q.Front(), 100);
  }
  EXPECT_EQ(Contents(q), std::deque<long>({100, 101, 102, 103, 104, 105, 106, 107, 108}));
  for (long i = 0; i < 9; ++i) {
    q.Front() -= 100;
    EXPECT_EQ(q.Get(), i);
  }
  ExpectEmptyState(q);
  EXPECT_TRUE(Contents(q).empty());
}

// Entries in the queue when it is destroyed: every block, node and the spare are freed (checked by
// the address sanitizer's leak check).
TEST(BlockQueue, DestroyingAFullQueueFreesItsBlocks) {
  struct Entry {
    long a;
    void* b;
  };
  sutl_QUEUE<Entry> q(8);
  for (long i = 0; i < 20; ++i) q.Add(Entry{i, nullptr});
  for (long i = 0; i < 9; ++i) EXPECT_EQ(q.Get().a, i);
  EXPECT_NE(q.spareBlock, nullptr);
  EXPECT_EQ(q.blocks.Size(), 2);
}

}  // namespace
