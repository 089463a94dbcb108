// The key index's filing of a new key with its set and reference, and its teardown: every bucket set
// and every key's bytes freed with the index.
#include "uts_stgkeyindex.h"

suts_StgKeyNode* suts_StgFileKey(suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs, sutl_RawBytefield key) {
  suts_StgBucketSet* set = suts_StgNewBucketSet();
  set->ordinal = static_cast<uint32_t>(keyRefs.Size());
  keyIndex.Insert(key, set);
  suts_StgKeyNode* node = keyIndex.Find(key);
  keyRefs.Append(suts_StgKeyReference{key, node});
  return node;
}

void suts_StgFreeKeyIndex(suts_StgKeyIndex& keyIndex) {
  while (!keyIndex.IsEmpty()) {
    suts_StgKeyNode* node = keyIndex.First();
    suts_StgDeleteBucketSet(node->value);
    sutl_RawBytefield key = node->key;
    keyIndex.Remove(node);
    key.Free();
  }
}
