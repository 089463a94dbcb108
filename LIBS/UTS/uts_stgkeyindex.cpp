// The key index's filing of a new key with its set and reference in one piece of its slab, and its
// teardown: every set's pending segments let go and every key's bytes freed with the index.
#include "uts_stgkeyindex.h"

#include <new>

#include "utl_assert.h"

suts_StgKeyNode* suts_StgFileKey(suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs, sutl_RawBytefield key) {
  suts_StgFiledKey* filed = keyIndex.NewFiledKey();
  suts_StgKeyNode* node = new (&filed->node) suts_StgKeyNode;
  suts_StgBucketSet* set = new (&filed->set) suts_StgBucketSet;
  set->ordinal = static_cast<uint32_t>(keyRefs.Size());
  node->key = key;
  node->value = set;
  SUTL_ASSERT(keyIndex.Link(node), "ERROR, a key filed twice in the key index.");
  auto* reference = new (&filed->reference) suts_StgKeyRefList::Node;
  reference->link.SelfLoop();
  reference->value = suts_StgKeyReference{key, node};
  keyRefs.RawAppend(&reference->link);
  return node;
}

void suts_StgFreeKeyIndex(suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs) {
  // The reference nodes live in the filed keys: unlinked, not freed.
  while (!keyRefs.IsEmpty()) keyRefs.RawRemove(keyRefs.First());
  // Visited in order, then dropped all at once: no node is unlinked (and the tree rebalanced) one by one.
  for (suts_StgKeyNode* node = keyIndex.First(); node != nullptr; node = keyIndex.Next(node)) {
    suts_StgReleasePendingSegments(*node->value);
    node->key.Free();
  }
  keyIndex.DetachAll();
}
