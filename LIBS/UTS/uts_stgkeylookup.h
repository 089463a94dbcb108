// The organizer's shortcut to a known key: an open-addressing hash table from a series key to its node
// in the key index. It finds exactly what the key index finds, and owns neither keys nor nodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "utl_bytefield.h"
#include "uts_stgkeyindex.h"

// Organizer thread only: it reads the key index without orgLock, as the key index's only writer may,
// and no other thread ever sees the table. Nothing is removed from the key index while the organizer
// runs, so a remembered node stays valid until the organizer's teardown, when the table is no longer
// used. A key the key index holds but the table does not (loaded from an earlier run's key file, or
// filed by code that does not tell the table) is found through the key index and remembered then.
// Invariants after every call:
//   1. The capacity (slots.size()) is a power of two, at least kInitialCapacity; mask is capacity - 1.
//   2. used <= capacity / 2: at least half the slots are empty, so every probe ends at an empty slot.
//   3. A slot is empty (null node) or holds a node of the key index and Hash(node->key, seed); no node is
//      held by two slots.
//   4. A held node's slot is reached by probing from its home slot (hash & mask) upwards, wrapping
//      around, without passing an empty slot.
// CheckInvariants checks them all; the organizer calls it in its own invariant check (debug and sanitizer
// builds) after every batch of Finds and Remembers.
class suts_StgKeyLookup {
 public:
  static constexpr size_t kInitialCapacity = 1024;

  suts_StgKeyLookup();
  suts_StgKeyLookup(const suts_StgKeyLookup&) = delete;
  suts_StgKeyLookup& operator=(const suts_StgKeyLookup&) = delete;

  // The node of keyIndex that holds key, or null when keyIndex does not hold it. Looks in the table
  // first; on a miss asks keyIndex and remembers the node it finds. Requires: keyIndex is the key index
  // of every earlier call, and no node was removed from it since.
  suts_StgKeyNode* Find(const suts_StgKeyIndex& keyIndex, const sutl_RawBytefield& key);
  // Starts loading the slot where a Find of key begins, so that a Find soon after does not wait for
  // it. Changes nothing.
  void Prefetch(const sutl_RawBytefield& key) const { __builtin_prefetch(&slots[Hash(key, seed) & mask]); }
  // Remembers a node just filed in the key index; a node already remembered stays as it is.
  void Remember(suts_StgKeyNode* node);

  // The hash of key's length and length bytes (the inline storage beyond length plays no part), started
  // from hashSeed.
  static uint64_t Hash(const sutl_RawBytefield& key, uint64_t hashSeed);

  // The node the table holds for key, or null; never asks the key index and changes nothing.
  suts_StgKeyNode* FindRemembered(const sutl_RawBytefield& key) const;
  // Nodes the table holds, and its slots (a power of two; the table doubles once more than half hold one).
  size_t Size() const { return used; }
  size_t Capacity() const { return slots.size(); }
  // Checks invariants 1-4 above against keyIndex; the first one broken is reported as an internal error
  // naming it. Requires: keyIndex is the key index of every Find.
  void CheckInvariants(const suts_StgKeyIndex& keyIndex) const;

 private:
  struct Slot {
    uint64_t hash;
    suts_StgKeyNode* node;  // null: the slot is empty
  };

  // The slot holding key (hash h), or the empty slot where the probe for it ended.
  const Slot& Probe(uint64_t h, const sutl_RawBytefield& key) const;
  // Puts node (hash h) in the first empty slot from its home slot, doubling the table first when it
  // would be more than half full; a node already held stays where it is.
  void Insert(uint64_t h, suts_StgKeyNode* node);
  // Doubles the capacity and moves every held node to its slot in the new table.
  void Grow();

  // Drawn from std::random_device for each table, so that no feed can be made in advance whose keys
  // all land in one run of slots (the keys come from the network).
  const uint64_t seed;
  std::vector<Slot> slots;
  size_t mask;  // slots.size() - 1
  size_t used;  // slots holding a node
};
