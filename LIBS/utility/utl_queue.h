// A first-in first-out queue of plain values in fixed-size blocks chained in a list, one emptied block
// kept for reuse: one allocation per blockSize entries, and no constructor or destructor for an entry.
// Blocks come from, and go back to, the calling thread's free lists (utl_freelist.h).
#pragma once

#include "utl_freelist.h"
#include "utl_listbase.h"

// Invariants:
//   1. numEntries == 0 <=> blocks is empty, addIndex == -1, getIndex == blockSize and both block
//      iterators are parked on the list module's end (MakeEnd).
//   2. The newest block is blocks' first node, the oldest its last; every block between is full.
//   3. Slots are written and read from the highest slot down. With one block in use the entries are
//      slots addIndex+1 .. getIndex-1.
//   4. At most one block is set aside as spareBlock.
// The queue belongs to one thread at a time; its owner's lock (if any) guards it.
template <class T>
class sutl_QUEUE {
 public:
  using BlockList = sutl_LIST<T*>;

  BlockList blocks;                 // one node per block of blockSize entries, newest first
  long addIndex;                    // slot of the newest block the next Add writes; -1 when full/none
  long getIndex;                    // one more than the slot of the oldest block the next Get reads
  sutl_list_base_iter newestBlock;  // on the newest block's node
  sutl_list_base_iter oldestBlock;  // on the oldest block's node
  long blockSize;                   // entries per block, fixed at construction
  long numEntries;                  // entries held
  T* spareBlock;                    // one emptied block kept for reuse, or null

  explicit sutl_QUEUE(long size) : addIndex(-1), getIndex(size), blockSize(size), numEntries(0), spareBlock(nullptr) {
    newestBlock.MakeEnd();
    oldestBlock.MakeEnd();
  }
  sutl_QUEUE(const sutl_QUEUE&) = delete;
  sutl_QUEUE& operator=(const sutl_QUEUE&) = delete;

  // Appends value at the back.
  void Add(const T& value) {
    if (addIndex >= 0) {
      BlockList::ValueOf(newestBlock)[addIndex] = value;
      --addIndex;
    } else {
      AddToNewBlock(value);
    }
    ++numEntries;
  }

  // Requires: numEntries > 0. The front entry (the one the next Get returns), to read or change in place.
  T& Front() { return BlockList::ValueOf(oldestBlock)[getIndex - 1]; }
  const T& Front() const { return BlockList::ValueOf(oldestBlock)[getIndex - 1]; }
  // Requires: numEntries > 0. The back entry (the one the last Add appended), to read or change in place.
  T& Back() { return BlockList::ValueOf(newestBlock)[addIndex + 1]; }
  const T& Back() const { return BlockList::ValueOf(newestBlock)[addIndex + 1]; }

  // Calls visit(entry) on every entry, front to back. visit must not add or remove entries.
  template <class Visit>
  void ForEach(Visit visit) const {
    sutl_list_base_iter block = oldestBlock;
    long slot = getIndex;
    for (long left = numEntries; left > 0; --left) {
      if (slot == 0) {
        block.Backward();  // towards the newer blocks
        slot = blockSize;
      }
      --slot;
      visit(static_cast<const T&>(BlockList::ValueOf(block)[slot]));
    }
  }

  // Requires: numEntries > 0. Removes and returns the front entry.
  T Get() {
    T* block = BlockList::ValueOf(oldestBlock);
    --getIndex;
    T result = block[getIndex];
    if (oldestBlock == newestBlock && getIndex == addIndex + 1) {
      DropOldestBlock(block);
      addIndex = -1;
      getIndex = blockSize;
      newestBlock.MakeEnd();
      oldestBlock.MakeEnd();
    } else if (getIndex == 0) {
      DropOldestBlock(block);
      oldestBlock = blocks.Last();
      getIndex = blockSize;
    }
    --numEntries;
    return result;
  }

  // Frees every block and the spare block; the block list frees its nodes.
  ~sutl_QUEUE() {
    for (sutl_list_base_iter it = blocks.First(); !it.AtEnd(); it.Forward()) {
      FreeBlock(BlockList::ValueOf(it));
    }
    if (spareBlock != nullptr) FreeBlock(spareBlock);
  }

 private:
  size_t BlockBytes() const { return sizeof(T) * static_cast<size_t>(blockSize); }
  T* NewBlock() { return static_cast<T*>(sutl_AllocateBlock(BlockBytes())); }
  void FreeBlock(T* block) { sutl_FreeBlock(block, BlockBytes()); }

  void AddToNewBlock(const T& value) {
    T* block = spareBlock;
    if (block != nullptr) {
      spareBlock = nullptr;
    } else {
      block = NewBlock();
    }
    blocks.RawInsert(&BlockList::NewNode(block)->link);
    newestBlock = blocks.First();
    block[blockSize - 1] = value;
    addIndex = blockSize - 2;
    if (numEntries == 0) {
      oldestBlock = newestBlock;
      getIndex = blockSize;
    }
  }

  // Releases the oldest block (to the spare slot when it is free) and frees its node.
  void DropOldestBlock(T* block) {
    if (spareBlock == nullptr) {
      spareBlock = block;
    } else {
      FreeBlock(block);
    }
    BlockList::FreeNode(blocks.RawRemove(oldestBlock));
  }
};
