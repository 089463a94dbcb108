// The key index and the key references: every series key seen, once, with its bucket set, and the list
// that holds the keys in first-seen order. The key file (uts_stgkeyfile.h) keeps the same keys on disk.
#pragma once

#include "utl_bytefield.h"
#include "utl_listbase.h"
#include "utl_trbt.h"
#include "uts_stgbucket.h"

// Series key -> the key's bucket set. A node owns its key's heap bytes (freed by the organizer's
// teardown, never by the tree); nodes and sets live until the organizer is destroyed. The organizer
// thread finds known keys through its key lookup (uts_stgkeylookup.h), which points at these nodes.
using suts_StgKeyIndex = sutl_TRBTREE<sutl_RawBytefield, suts_StgBucketSet*, sutl_RawBytefieldComparator>;
using suts_StgKeyNode = suts_StgKeyIndex::Node;

// One element of the organizer's keyRefs list. Neither field changes after the reference is appended.
struct suts_StgKeyReference {
  sutl_RawBytefield key;  // bitwise copy of node->key; shares its heap bytes and never frees them
  suts_StgKeyNode* node;  // the key's tree node; its value is the key's bucket set
};
using suts_StgKeyRefList = sutl_LIST<suts_StgKeyReference>;

// Files a key not yet in keyIndex: a new bucket set with its ordinal (the count of keyRefs before it), a tree node
// taking over key's heap bytes, and a key reference at the back of keyRefs. Returns the new node (its value is the new
// set). The one home of these steps: the organizer, the key-file reader and the tests' staging stores file keys through
// it. Requires: key is not in keyIndex; other threads are kept out (orgLock write-held once they exist).
suts_StgKeyNode* suts_StgFileKey(suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs, sutl_RawBytefield key);

// Empties keyIndex: every bucket set with all it holds is freed, and every key's heap bytes (which the
// key references share). Requires: no other thread uses keyIndex, keyRefs or the sets any more.
void suts_StgFreeKeyIndex(suts_StgKeyIndex& keyIndex);
