// The key file: appending one key record in one write, gathering a batch's records for one write,
// reading one back with every length checked against the file (a cut last record told apart from
// damage), filing a new key in the index and the file, and loading an earlier run's key file.
#include "uts_stgkeyfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "utl_assert.h"
#include "utl_file.h"
#include "utl_log.h"
#include "uts_recoveryformat.h"
#include "uts_stgmetrics.h"

namespace {

[[noreturn]] void CorruptKeyFile() {
  sutl_Log(sutl_LogLevel::kError, "TMain", "%s", kCorruptKeyFileMessage);
  abort();
}

// Key records up to this size are assembled on the stack for their one write.
constexpr size_t kStackRecordBytes = 256;

// Reads up to want bytes at *position (advanced by what was read). The count read, -1 on a read error.
int ReadOn(int fd, void* buffer, int32_t want, long* position) {
  int got = sutl_FileRead(fd, buffer, static_cast<size_t>(want));
  if (got > 0) *position += got;
  return got;
}

// A stored string64: at least one byte, its only NUL the last one.
bool IsOneString(const sutl_RawBytefield& key) {
  const void* nul = memchr(key.Data(), '\0', static_cast<size_t>(key.length));
  return key.length >= 1 && nul == key.Data() + key.length - 1;
}

// A number key: its fixed size, or the bytes of a cut last record.
suts_KeyRecordRead ReadNumberKey(int fd, int32_t length, long* position, sutl_RawBytefield& key, long* tornBytes) {
  key.Allocate(length);
  int got = ReadOn(fd, key.Data(), length, position);
  if (got == length) return kKeyRecordRead;
  key.Free();
  if (got < 0) return kKeyRecordUnreadable;
  if (got == 0) return kKeyFileEnd;
  *tornBytes = got;
  return kKeyRecordTorn;
}

// The bytes of a string64 key's length in its record; none for a number key.
size_t LengthBytes(const suts_tsspec& spec, const sutl_RawBytefield& key) {
  return spec.fieldTypes[0] == kTypeString64 ? sizeof key.length : 0;
}

// Writes size bytes of records to fd; a failed or short write names path and is an internal error.
void WriteRecords(int fd, const unsigned char* records, size_t size, const char* path) {
  if (sutl_FileWrite(fd, records, size) != static_cast<long>(size)) {
    sutl_ReportFileFailure("write", path != nullptr ? path : "the key file", errno);
    SUTL_INTERNAL_ERROR("ERROR, Keyfile write incomplete!\n");
  }
}

// Files key in keyIndex and keyRefs (suts_StgAddKey without the record).
suts_StgKeyNode* IndexKey(suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs, sutl_RawBytefield key) {
  suts_StgKeyNode* node = suts_StgFileKey(keyIndex, keyRefs, key);
  suts_stgMetrics.organizer.keys.Add(1);
  return node;
}

}  // namespace

std::string suts_StgKeyFilePath(const char* directory) { return std::string(directory) + '/' + kRecoveryKeyFileName; }

void suts_StgAppendKeyRecord(int fd, const suts_tsspec& spec, const sutl_RawBytefield& key, const char* path) {
  const size_t lengthBytes = LengthBytes(spec, key);
  const size_t size = lengthBytes + static_cast<size_t>(key.length);
  unsigned char onStack[kStackRecordBytes];
  std::unique_ptr<unsigned char[]> onHeap;
  unsigned char* record = onStack;
  if (size > sizeof onStack) {
    onHeap.reset(new unsigned char[size]);
    record = onHeap.get();
  }
  memcpy(record, &key.length, lengthBytes);
  memcpy(record + lengthBytes, key.Data(), static_cast<size_t>(key.length));
  WriteRecords(fd, record, size, path);
}

void suts_StgKeyRecordBuffer::Add(const suts_tsspec& spec, const sutl_RawBytefield& key) {
  const unsigned char* length = reinterpret_cast<const unsigned char*>(&key.length);
  bytes.insert(bytes.end(), length, length + LengthBytes(spec, key));
  bytes.insert(bytes.end(), key.Data(), key.Data() + key.length);
}

void suts_StgKeyRecordBuffer::WriteOut(int fd, const char* path) {
  if (bytes.empty()) return;
  WriteRecords(fd, bytes.data(), bytes.size(), path);
  bytes.clear();
}

suts_KeyRecordRead suts_StgReadKeyRecord(int fd, const suts_tsspec& spec, long fileSize, long* position,
                                         sutl_RawBytefield& key, long* tornBytes) {
  key = sutl_RawBytefield{};
  *tornBytes = 0;
  if (spec.fieldTypes[0] != kTypeString64) {
    return ReadNumberKey(fd, suts_FixedFieldBytes(spec.fieldTypes[0]), position, key, tornBytes);
  }
  int32_t length;
  int got = ReadOn(fd, &length, sizeof length, position);
  if (got < 0) return kKeyRecordUnreadable;
  if (got == 0) return kKeyFileEnd;
  if (got < static_cast<int>(sizeof length)) {
    *tornBytes = got;
    return kKeyRecordTorn;
  }
  if (length <= 0) return kKeyRecordCorrupt;
  // A length beyond the end of the file is never allocated: only what the file still holds is read.
  const long rest = fileSize >= 0 ? fileSize - *position : length;
  const int32_t available = rest < length ? static_cast<int32_t>(rest) : length;
  key.Allocate(available);
  got = ReadOn(fd, key.Data(), available, position);
  if (got < 0) {
    key.Free();
    return kKeyRecordUnreadable;
  }
  if (got < length) {
    // A cut write leaves the length and a prefix of the characters, which hold no NUL.
    const bool cut = memchr(key.Data(), '\0', static_cast<size_t>(got)) == nullptr;
    key.Free();
    if (!cut) return kKeyRecordCorrupt;
    *tornBytes = static_cast<long>(sizeof length) + got;
    return kKeyRecordTorn;
  }
  if (!IsOneString(key)) {
    key.Free();
    return kKeyRecordCorrupt;
  }
  return kKeyRecordRead;
}

suts_StgKeyNode* suts_StgAddKey(suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs, int keyFile,
                                const suts_tsspec& spec, sutl_RawBytefield key, const char* keyFilePath) {
  suts_StgKeyNode* node = IndexKey(keyIndex, keyRefs, key);
  suts_StgAppendKeyRecord(keyFile, spec, key, keyFilePath);
  return node;
}

suts_StgKeyNode* suts_StgAddKey(suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs,
                                suts_StgKeyRecordBuffer& pending, const suts_tsspec& spec, sutl_RawBytefield key) {
  suts_StgKeyNode* node = IndexKey(keyIndex, keyRefs, key);
  pending.Add(spec, key);
  return node;
}

suts_KeyFileRead suts_StgReadKeyFile(const suts_tsspec& spec, int oldFile, const char* path, int keyFile,
                                     suts_StgKeyIndex& keyIndex, suts_StgKeyRefList& keyRefs) {
  struct stat status;
  const long fileSize = fstat(oldFile, &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : -1;
  long position = 0;
  long repeats = 0;
  suts_KeyFileRead result = kKeyFileRead;
  for (;;) {
    sutl_RawBytefield key;
    long tornBytes;
    const suts_KeyRecordRead read = suts_StgReadKeyRecord(oldFile, spec, fileSize, &position, key, &tornBytes);
    if (read == kKeyFileEnd) break;
    if (read == kKeyRecordCorrupt || read == kKeyRecordUnreadable) {
      result = read == kKeyRecordCorrupt ? kKeyFileCorrupt : kKeyFileUnreadable;
      break;
    }
    if (read == kKeyRecordTorn) {
      sutl_Log(sutl_LogLevel::kWarning, "TMain",
               "WARNING: Recovery keyfile %s ends inside its last key record: %ld bytes at offset %ld dropped\n", path,
               tornBytes, position - tornBytes);
      break;
    }
    if (keyIndex.Find(key) != nullptr) {
      key.Free();
      ++repeats;
      continue;
    }
    suts_StgAddKey(keyIndex, keyRefs, keyFile, spec, key);
  }
  const int readError = errno;
  if (repeats > 0) {
    sutl_Log(sutl_LogLevel::kWarning, "TMain", "Recovery keyfile %s: %ld repeated keys skipped\n", path, repeats);
  }
  errno = readError;
  return result;
}

void suts_StgLoadKeyFile(const suts_tsspec& spec, const char* oldDir, int keyFile, suts_StgKeyIndex& keyIndex,
                         suts_StgKeyRefList& keyRefs) {
  const std::string path = suts_StgKeyFilePath(oldDir);
  const int oldFile = open(path.c_str(), O_RDONLY);
  if (oldFile < 0) {
    sutl_Log(sutl_LogLevel::kError, "TMain", "Recovery keyfile %s cannot be opened: %s\n", path.c_str(),
             strerror(errno));
    CorruptKeyFile();
  }
  const suts_KeyFileRead result = suts_StgReadKeyFile(spec, oldFile, path.c_str(), keyFile, keyIndex, keyRefs);
  const int readError = errno;
  close(oldFile);
  if (result == kKeyFileUnreadable) {
    sutl_Log(sutl_LogLevel::kError, "TMain", "Recovery keyfile %s cannot be read: %s\n", path.c_str(),
             strerror(readError));
  }
  if (result != kKeyFileRead) CorruptKeyFile();
}
