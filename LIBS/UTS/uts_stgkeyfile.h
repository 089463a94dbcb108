// The key file (format in docs/key-file.md): every series key ever seen, once, in first-seen order, as
// the key index holds them; its writers and its reader share the record functions here.
#pragma once

#include <string>
#include <vector>

#include "utl_bytefield.h"
#include "uts_stgbucket.h"
#include "uts_stgkeyindex.h"
#include "uts_tsspec.h"

constexpr char kCorruptKeyFileMessage[] = "Corrupt Recovery Keyfile!\n";

// The path of the key file in directory: the directory, a slash and kRecoveryKeyFileName.
std::string suts_StgKeyFilePath(const char* directory);

// Writes one key record to fd with one write call: for a string64 key field the length as a host-order
// int32, then the key's stored bytes. A crash or a full disk can therefore cut only the file's last
// record. A failed or short write is reported by sutl_FileWrite and ends the process with an internal
// error, as a failed write of the recovery log does.
// path names the file in that report (the key file's path; null: "the key file").
void suts_StgAppendKeyRecord(int fd, const suts_tsspec& spec, const sutl_RawBytefield& key, const char* path = nullptr);

// Key records gathered for one write of the key file: the organizer files the new keys of a batch here
// and writes them out together, not with one write call per key. The bytes are the records that
// suts_StgAppendKeyRecord writes, in the order added, so the file is the same as with one write per key.
class suts_StgKeyRecordBuffer {
 public:
  // Appends key's record (as suts_StgAppendKeyRecord lays it out).
  void Add(const suts_tsspec& spec, const sutl_RawBytefield& key);
  // Whether no record waits to be written.
  bool Empty() const { return bytes.empty(); }
  // Writes every record gathered to fd with sutl_FileWrite and empties the buffer (keeping its storage);
  // nothing when it is empty. A crash or a full disk can cut only the file's last record, as with one
  // write per key. A failed or short write is reported as suts_StgAppendKeyRecord reports it (path
  // names the file; null: "the key file") and ends the process with the same internal error.
  void WriteOut(int fd, const char* path);

 private:
  std::vector<unsigned char> bytes;  // the records not yet written, in the order added
};

// Outcomes of reading one key record.
enum suts_KeyRecordRead {
  kKeyRecordRead,        // a key was read into key (heap bytes for lengths over 12, owned by the caller)
  kKeyFileEnd,           // the file ended at a record boundary; nothing read
  kKeyRecordTorn,        // the file ends inside its last record, whose bytes so far could begin a valid
                         // record (what a cut write leaves); *tornBytes of them were consumed, nothing kept
  kKeyRecordCorrupt,     // damage: a negative or zero length, a string64 key that is not one NUL-terminated
                         // string, or a length beyond the end of the file with a NUL in the bytes left
                         // (no cut write leaves one); nothing kept
  kKeyRecordUnreadable,  // a read error (sutl_FileRead reported it; errno tells why); nothing kept
};

// Reads one key record from fd. fileSize is the file's size and *position the offset of fd (advanced by
// the bytes consumed); a fileSize below 0 means the size is unknown (no regular file), and then a long
// string length is only found out by reading.
suts_KeyRecordRead suts_StgReadKeyRecord(int fd, const suts_tsspec& spec, long fileSize, long* position,
                                         sutl_RawBytefield& key, long* tornBytes);

// Files a key not yet in keyIndex: a new bucket set, a tree node taking over key's heap bytes, a key
// reference at the back of keyRefs, and a key record in keyFile. Returns the new node (its value is the
// new set). Requires: key is not in keyIndex; other threads are kept out (orgLock write-held once they
// exist). keyFilePath names keyFile when its write fails (null: "the key file").
suts_StgKeyNode* suts_StgAddKey(suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs, int keyFile,
                                const suts_tsspec& spec, sutl_RawBytefield key, const char* keyFilePath = nullptr);
// As above, but the key record goes into pending, for the caller to write out.
suts_StgKeyNode* suts_StgAddKey(suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs,
                                suts_StgKeyRecordBuffer& pending, const suts_tsspec& spec, sutl_RawBytefield key);

// Results of suts_StgReadKeyFile.
enum suts_KeyFileRead {
  kKeyFileRead,        // every record read (a torn last record dropped with one warning)
  kKeyFileCorrupt,     // damage before the last record; the keys before it are filed
  kKeyFileUnreadable,  // a read error, errno set; the keys before it are filed
};

// Reads the key file open on oldFile (at its start; path names it in messages) and files its keys in
// file order as suts_StgAddKey does, copying each into keyFile. A key repeated in the old file is kept
// once: each repeat is freed and skipped, and one line on standard error reports how many were skipped.
// A last record cut short is dropped with one warning naming the file and the bytes dropped; the
// records of the replay bring that key back. Says nothing more of a corrupt or unreadable file: the
// caller decides.
// Requires: no other thread sees keyIndex or keyRefs yet.
suts_KeyFileRead suts_StgReadKeyFile(const suts_tsspec& spec, int oldFile, const char* path, int keyFile,
                                     suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs);

// Opens the key file of oldDir and reads it with suts_StgReadKeyFile, then closes it. A missing or
// unreadable file is reported with its path and the system's reason, followed by kCorruptKeyFileMessage,
// and abort()s; a corrupt one writes kCorruptKeyFileMessage and abort()s.
// Requires: no other thread sees keyIndex or keyRefs yet.
void suts_StgLoadKeyFile(const suts_tsspec& spec, const char* oldDir, int keyFile, suts_StgKeyIndex& keyIndex,
                         suts_StgKeyRefList& keyRefs);
