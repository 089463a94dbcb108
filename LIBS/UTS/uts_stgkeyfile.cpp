// The key file: appending one key record, reading one back with every length checked against the file,
// filing a new key in the index, and loading an earlier run's key file.
#include "uts_stgkeyfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utl_file.h"

namespace {

constexpr int32_t kInt32KeyBytes = 4;
constexpr int32_t kWideKeyBytes = 8;   // int64 and float64 keys

[[noreturn]] void CorruptKeyFile() {
  fputs(kCorruptKeyFileMessage, stderr);
  abort();
}

// Reads exactly len bytes or declares the file corrupt.
void ReadWhole(int fd, void* buffer, int32_t len) {
  if (sutl_FileRead(fd, buffer, static_cast<size_t>(len)) != len) CorruptKeyFile();
}

// True when length bytes may still follow in the file (always true when fd is no regular file).
bool FitsInRest(int fd, int32_t length) {
  struct stat status;
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || position < 0) return true;
  return length <= status.st_size - position;
}

// A stored string64: at least one byte, its only NUL the last one.
bool IsOneString(const sutl_RawBytefield& key) {
  const void* nul = memchr(key.Data(), '\0', static_cast<size_t>(key.length));
  return key.length >= 1 && nul == key.Data() + key.length - 1;
}

}  // namespace

std::string suts_StgKeyFilePath(const char* directory) {
  std::string path(strlen(directory) + sizeof kKeyFilePathFormat, '\0');
  path.resize(static_cast<size_t>(snprintf(&path[0], path.size(), kKeyFilePathFormat, directory)));
  return path;
}

void suts_StgAppendKeyRecord(int fd, const suts_tsspec& spec, const sutl_RawBytefield& key) {
  if (spec.fieldTypes[0] == kTypeString64) sutl_FileWrite(fd, &key.length, sizeof key.length);
  sutl_FileWrite(fd, key.Data(), static_cast<size_t>(key.length));
}

int suts_StgReadKeyRecord(int fd, const suts_tsspec& spec, sutl_RawBytefield& key) {
  int32_t length = spec.fieldTypes[0] == kTypeInt32 ? kInt32KeyBytes : kWideKeyBytes;
  if (spec.fieldTypes[0] == kTypeString64) {
    int got = sutl_FileRead(fd, &length, sizeof length);
    if (got == 0) return 0;
    if (got != static_cast<int>(sizeof length) || length <= 0 || !FitsInRest(fd, length)) CorruptKeyFile();
    key.Allocate(length);
    ReadWhole(fd, key.Data(), length);
    if (!IsOneString(key)) CorruptKeyFile();
    return 1;
  }
  key.Allocate(length);
  int got = sutl_FileRead(fd, key.Data(), static_cast<size_t>(length));
  if (got == 0) return 0;
  if (got != length) CorruptKeyFile();
  return 1;
}

suts_StgBucketSet* suts_StgAddKey(suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs, int keyFile,
                                  const suts_tsspec& spec, sutl_RawBytefield key) {
  suts_StgBucketSet* set = suts_StgNewBucketSet();
  keyIndex.Insert(key, set);
  keyRefs.Append(suts_StgKeyReference{key, keyIndex.Find(key)});
  suts_StgAppendKeyRecord(keyFile, spec, key);
  return set;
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

void suts_StgLoadKeyFile(const suts_tsspec& spec, const char* oldDir, int keyFile, suts_StgKeyIndex& keyIndex,
                         suts_StgKeyRefList& keyRefs) {
  const std::string path = suts_StgKeyFilePath(oldDir);
  int oldFile = open(path.c_str(), O_RDONLY);
  long repeats = 0;
  sutl_RawBytefield key;
  while (suts_StgReadKeyRecord(oldFile, spec, key) == 1) {
    if (keyIndex.Find(key) != nullptr) {
      key.Free();
      ++repeats;
      continue;
    }
    suts_StgAddKey(keyIndex, keyRefs, keyFile, spec, key);
  }
  if (oldFile >= 0) close(oldFile);
  if (repeats > 0) fprintf(stderr, "Recovery keyfile %s: %ld repeated keys skipped\n", path.c_str(), repeats);
}
