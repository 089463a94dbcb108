// The key index, the key references and the key file (format in docs/key-file.md): every series key
// ever seen, once, in first-seen order; its writers and its reader share the record functions here.
#pragma once

#include <string>

#include "utl_bytefield.h"
#include "utl_listbase.h"
#include "utl_trbt.h"
#include "uts_stgbucket.h"
#include "uts_tsspec.h"

constexpr char kKeyFilePathFormat[] = "%s/KeyFile";  // formatted with a recovery directory; its scan skips it
constexpr char kCorruptKeyFileMessage[] = "Corrupt Recovery Keyfile!\n";

// The path of the key file in directory.
std::string suts_StgKeyFilePath(const char* directory);

// Series key -> the key's bucket set. A node owns its key's heap bytes (freed by the organizer's
// teardown, never by the tree); nodes and sets live until the organizer is destroyed.
using suts_StgKeyIndex = sutl_TRBTREE<sutl_RawBytefield, suts_StgBucketSet*, sutl_RawBytefieldComparator>;
using suts_StgKeyNode = suts_StgKeyIndex::Node;

// One element of the organizer's keyRefs list. Neither field changes after the reference is appended.
struct suts_StgKeyReference {
  sutl_RawBytefield key;   // bitwise copy of node->key; shares its heap bytes and never frees them
  suts_StgKeyNode* node;   // the key's tree node; its value is the key's bucket set
};
using suts_StgKeyRefList = sutl_LIST<suts_StgKeyReference>;

// Writes one key record to fd: for a string64 key field the length as a host-order int32 first, then
// the key's stored bytes. Write failures are reported by sutl_FileWrite and otherwise ignored.
void suts_StgAppendKeyRecord(int fd, const suts_tsspec& spec, const sutl_RawBytefield& key);

// Reads one key record from fd into key (heap bytes for lengths over 12, owned by the caller).
// Returns 1 when a key was read and 0 at the end of the file (nothing read). A record cut short, a read
// error, a negative length or a string64 key that is not one NUL-terminated string (length 0, no NUL,
// or a NUL before the last byte) write kCorruptKeyFileMessage and abort().
int suts_StgReadKeyRecord(int fd, const suts_tsspec& spec, sutl_RawBytefield& key);

// Files a key not yet in keyIndex: a new bucket set, a tree node taking over key's heap bytes, a key
// reference at the back of keyRefs, and a key record in keyFile. Returns the new set.
// Requires: key is not in keyIndex; other threads are kept out (orgLock write-held once they exist).
suts_StgBucketSet* suts_StgAddKey(suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs, int keyFile,
                                  const suts_tsspec& spec, sutl_RawBytefield key);

// Empties keyIndex: every bucket set with all it holds is freed, and every key's heap bytes (which the
// key references share). Requires: no other thread uses keyIndex, keyRefs or the sets any more.
void suts_StgFreeKeyIndex(suts_StgKeyIndex& keyIndex);

// Reads the key file of oldDir and files its keys in file order as suts_StgAddKey does, copying each
// into keyFile. A key repeated in the old file is kept once: each repeat is freed and skipped, and one
// line on standard error reports how many were skipped. The old file is closed afterwards. A missing, unreadable
// or corrupt old file writes kCorruptKeyFileMessage and abort()s.
// Requires: no other thread sees keyIndex or keyRefs yet.
void suts_StgLoadKeyFile(const suts_tsspec& spec, const char* oldDir, int keyFile, suts_StgKeyIndex& keyIndex,
                         suts_StgKeyRefList& keyRefs);
