// The key index and the key references: every series key seen, once, with its bucket set, and the list
// that holds the keys in first-seen order. The key file (uts_stgkeyfile.h) keeps the same keys on disk.
#pragma once

#include "utl_arena.h"
#include "utl_bytefield.h"
#include "utl_listbase.h"
#include "utl_trbt.h"
#include "uts_stgbucket.h"

using suts_StgKeyTree = sutl_TRBTREE<sutl_RawBytefield, suts_StgBucketSet*, sutl_RawBytefieldComparator>;
using suts_StgKeyNode = suts_StgKeyTree::Node;

// One element of the organizer's keyRefs list. Neither field changes after the reference is appended.
struct suts_StgKeyReference {
  sutl_RawBytefield key;  // bitwise copy of node->key; shares its heap bytes and never frees them
  suts_StgKeyNode* node;  // the key's tree node; its value is the key's bucket set
};
using suts_StgKeyRefList = sutl_LIST<suts_StgKeyReference>;

// Everything filed for one key, made together in one piece of the key index's slab: its tree node, its
// bucket set (the node's value) and its node in keyRefs.
struct suts_StgFiledKey {
  suts_StgKeyNode node;
  suts_StgBucketSet set;
  suts_StgKeyRefList::Node reference;
};

// Series key -> the key's bucket set. A node owns its key's heap bytes (freed by the organizer's
// teardown, never by the tree); nodes and sets live until the organizer is destroyed. The organizer
// thread finds known keys through its key lookup (uts_stgkeylookup.h), which points at these nodes.
// Keys filed with suts_StgFileKey live in the slab, a piece each, freed all together with the index;
// Insert, for tests of the tree alone, makes nodes of its own, which the tree frees.
class suts_StgKeyIndex : public suts_StgKeyTree {
 public:
  suts_StgKeyIndex() = default;
  // Requires: suts_StgFreeKeyIndex detached every filed key (the slab goes before the tree).
  ~suts_StgKeyIndex() = default;
  suts_StgKeyIndex(const suts_StgKeyIndex&) = delete;
  suts_StgKeyIndex& operator=(const suts_StgKeyIndex&) = delete;

  // Room for one more filed key, not yet initialised. Written as the index is (orgLock write-held).
  suts_StgFiledKey* NewFiledKey() {
    return static_cast<suts_StgFiledKey*>(slab.Allocate(sizeof(suts_StgFiledKey), sutl_Arena::kEightBytes));
  }

 private:
  sutl_Arena slab;
};

// Files a key not yet in keyIndex: a new bucket set with its ordinal (the count of keyRefs before it), a tree node
// taking over key's heap bytes, and a key reference at the back of keyRefs, all in one piece of keyIndex's slab.
// Returns the new node (its value is the new set). The one home of these steps: the organizer, the key-file reader and
// the tests' staging stores file keys through it. Requires: key is not in keyIndex; other threads are kept out
// (orgLock write-held once they exist).
suts_StgKeyNode* suts_StgFileKey(suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs, sutl_RawBytefield key);

// Empties keyRefs and keyIndex: every set lets go of its pending segments, every key's heap bytes (which
// the key references share) are freed, and the filed keys are detached, their slab to be freed with the
// index. Requires: every key was filed with suts_StgFileKey into keyIndex and keyRefs; no other thread
// uses keyIndex, keyRefs or the sets any more.
void suts_StgFreeKeyIndex(suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs);
