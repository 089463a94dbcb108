// The key index's teardown: every bucket set and every key's bytes freed with the index.
#include "uts_stgkeyindex.h"

void suts_StgFreeKeyIndex(suts_StgKeyIndex& keyIndex) {
  while (!keyIndex.IsEmpty()) {
    suts_StgKeyNode* node = keyIndex.First();
    suts_StgDeleteBucketSet(node->value);
    sutl_RawBytefield key = node->key;
    keyIndex.Remove(node);
    key.Free();
  }
}
