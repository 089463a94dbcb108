// The recovery playback: a single forward pass over the recovery files of a directory through one
// read buffer (4096 bytes; a follower's as large as the stager's writes), one file at a time. Fields are assembled from
// that buffer; only strings longer than the buffer allocate chunks, which are joined once. A value is allocated only
// once its length is known to fit in what is left of its file.
#include "uts_stgplayback.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utl_assert.h"
#include "utl_log.h"
#include "utl_queue.h"
#include "uts_stgrecovery.h"
#include "uts_tsspec.h"

namespace {

constexpr char kIncompleteMessage[] = "WARNING: Incomplete recovery file\n";
constexpr char kDamagedMessage[] = "WARNING: Damaged recovery file, fields do not match the value length\n";
constexpr char kPassedOverMessage[] =
    "WARNING: Recovery file %s: %s at offset %ld, %ld bytes skipped; going on with the next file\n";
constexpr long kChunkQueueBlockSize = 8;
constexpr long kLongestField = 0x7fffffff;  // a stored size is a signed 32-bit length

// Never returns null: when memory runs out the process ends here, so ReadString uses the result
// unchecked. The chunk comes from malloc and must be released with free.
unsigned char* NewChunk() {
  unsigned char* chunk = static_cast<unsigned char*>(malloc(kRecoveryBlockSize));
  if (chunk == nullptr) {
    sutl_Log(sutl_LogLevel::kError, "TMain", "suts_StgRecoveryPlayback: %s\n", strerror(errno));
    abort();
  }
  return chunk;
}

// Takes each chunk out of the queue as it frees it, so ReadString can call this on its early
// exits, even when no chunk was added yet.
void FreeChunks(sutl_QUEUE<char*>& chunks) {
  while (chunks.numEntries > 0) free(chunks.Get());
}

}  // namespace

// Members are initialised in the order the class declares them, so readSize has to stay declared
// before readBuffer, whose allocation uses it. The specification is kept by pointer, the directory
// as a copy.
suts_StgRecoveryPlayback::suts_StgRecoveryPlayback(const suts_tsspec& specification, const char* dir,
                                                   suts_PlaybackMode playbackMode)
    : directory(strdup(dir)),
      spec(&specification),
      mode(playbackMode),
      readSize(playbackMode == kPlaybackFollow ? kRecoveryWriteBlockSize : kRecoveryBlockSize),
      readBuffer(new unsigned char[static_cast<size_t>(readSize)]),
      bufferPosition(0),
      bufferFill(0),
      descriptor(-1),
      currentFileNumber(-1),
      endFlag(0),
      fileBytesRead(0),
      fileSize(0),
      skippedBytes(0) {
  // With no file to read the number is -1 and endFlag starts at 1, so ReadRecord returns 1 without
  // ever touching the descriptor.
  currentFileNumber = StartAsyncRead();
  endFlag = currentFileNumber < 0 ? 1 : 0;
}

suts_StgRecoveryPlayback::~suts_StgRecoveryPlayback() {
  if (descriptor >= 0) close(descriptor);
  delete[] readBuffer;
  // The path came from strdup and so goes back with free, while the read buffer was made with
  // new[].
  free(directory);
}

// The search reports "none" as 0, which is turned into -1 here. The caller has to store the
// number, since only the descriptor and the read state are set on the way.
int suts_StgRecoveryPlayback::StartAsyncRead() {
  int number = OpenLowestFileAbove(0);
  if (number == 0) {
    sutl_Log(sutl_LogLevel::kInfo, "TMain", " Playback info, only keyfile, no uncovered data,  in %s \n", directory);
    return -1;
  }
  return number;
}

int suts_StgRecoveryPlayback::NewFileToRead(int fileNumber) {
  char* path = suts_RecoveryFilePath(directory, static_cast<unsigned long>(fileNumber));
  int fd;
  do {
    fd = open(path, O_RDONLY);
  } while (fd < 0 && errno == EINTR);
  // free may change errno, and OpenLowestFileAbove tells a vanished file (ENOENT) from other
  // failures by it, so the value left by open is put back.
  int openError = errno;
  free(path);
  errno = openError;
  return fd;
}

// Adds to the list of names only, not to skippedBytes: if a directory F4 is all that was passed
// over, SkipReport gives ", 0 bytes skipped (F4 a directory)".
void suts_StgRecoveryPlayback::NoteSkippedFile(int fileNumber, const char* why) {
  char* path = suts_RecoveryFilePath(directory, static_cast<unsigned long>(fileNumber));
  sutl_Log(sutl_LogLevel::kWarning, "TMain", "WARNING: Recovery file %s is %s; skipped\n", path, why);
  free(path);
  if (!skippedFiles.empty()) skippedFiles += ", ";
  skippedFiles += suts_RecoveryFileName(static_cast<unsigned long>(fileNumber)) + " " + why;
}

int suts_StgRecoveryPlayback::OpenLowestFileAbove(int after) {
  for (;;) {
    int number = suts_Recovery_LowestRecovFileIndex(directory, after);
    if (number == 0) return 0;
    // The next search starts above the number just tried, so each pass moves on and a file that
    // cannot be used is not tried twice.
    after = number;
    int fd = NewFileToRead(number);
    if (fd < 0) {
      // Removed after the scan listed it (the writer removes confirmed files while a reader follows it):
      // passed over like a number that was never there.
      if (errno == ENOENT) continue;
      // For a follower this looks the same as having no higher file: MoveToNextFile returns false
      // and the playback finishes.
      if (mode == kPlaybackFollow) return 0;
      NoteSkippedFile(number, (std::string("a file that cannot be opened (") + strerror(errno) + ")").c_str());
      continue;
    }
    struct stat status;
    // The open descriptor is examined, not the path, so the type and size belong to the very file
    // that will be read.
    const bool statted = fstat(fd, &status) == 0;
    if (!statted || !S_ISREG(status.st_mode)) {
      // A directory can be opened read-only, so it is recognised here and not by a failed open.
      // status holds nothing usable when fstat failed, hence the test of statted first.
      const bool isDirectory = statted && S_ISDIR(status.st_mode);
      close(fd);
      if (mode == kPlaybackFollow) return 0;
      NoteSkippedFile(number, isDirectory ? "a directory" : "not a regular file");
      continue;
    }
    // Emptying the buffer drops what a replay left unread of a damaged file. Together with
    // fileBytesRead = 0 it makes FileOffset start at 0 for the new file.
    descriptor = fd;
    bufferPosition = 0;
    bufferFill = 0;
    fileBytesRead = 0;
    fileSize = status.st_size;
    return number;
  }
}

// currentFileNumber changes only when another file was opened, so after the last file it still
// names that one. The descriptor is set to -1 at once so that the destructor does not close it a
// second time.
bool suts_StgRecoveryPlayback::MoveToNextFile() {
  close(descriptor);
  descriptor = -1;
  int next = OpenLowestFileAbove(currentFileNumber);
  if (next == 0) return false;
  currentFileNumber = next;
  return true;
}

// Refills only when all bytes are consumed, and then overwrites the buffer from its start, so
// pointers into it become invalid.
bool suts_StgRecoveryPlayback::Supply() {
  while (bufferPosition == bufferFill) {
    if (descriptor < 0) return false;
    ssize_t got;
    do {
      got = read(descriptor, readBuffer, static_cast<size_t>(readSize));
    } while (got < 0 && errno == EINTR);
    if (got < 0) SUTL_INTERNAL_ERROR("Read error!\n");
    bufferFill = static_cast<int>(got);
    bufferPosition = 0;
    // Raised by as much as bufferFill, so a refill leaves FileOffset unchanged: with 4096 bytes
    // consumed and 100 more read, it is 4196 - 100 = 4096.
    fileBytesRead += got;
    if (got == 0) return false;
  }
  return true;
}

// Compares with the remaining bytes instead of adding to the offset: with size 1000 and offset
// 988, a count of 12 fits and 13 does not. If reading has gone past the recorded size, the
// remainder is negative and nothing fits.
bool suts_StgRecoveryPlayback::FitsInFile(long count) const { return count <= fileSize - FileOffset(); }

// On failure the size recorded earlier stays in force.
bool suts_StgRecoveryPlayback::RefreshFileSize() {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return false;
  fileSize = status.st_size;
  return true;
}

// A piece may straddle a refill: for 8 bytes with 3 left in the buffer, it copies 3, refills and
// copies the other 5. On kReadPartial the bytes read so far are consumed and not given back.
suts_StgRecoveryPlayback::ReadOutcome suts_StgRecoveryPlayback::ReadBytes(unsigned char* out, int count) {
  if (bufferFill - bufferPosition >= count) {
    memcpy(out, readBuffer + bufferPosition, static_cast<size_t>(count));
    bufferPosition += count;
    return kReadAll;
  }
  int done = 0;
  while (done < count) {
    if (bufferPosition == bufferFill && !Supply()) return done == 0 ? kReadNone : kReadPartial;
    int available = bufferFill - bufferPosition;
    int piece = available < count - done ? available : count - done;
    memcpy(out + done, readBuffer + bufferPosition, static_cast<size_t>(piece));
    bufferPosition += piece;
    done += piece;
  }
  return kReadAll;
}

// Tries to hand the string out in place. Otherwise it collects pieces in area, moves each full
// area into a queued chunk, and joins the chunks and the last area at the end.
suts_StgRecoveryPlayback::ReadOutcome suts_StgRecoveryPlayback::ReadString(unsigned char* area,
                                                                           const unsigned char** bytes, int32_t* size,
                                                                           unsigned char** joined) {
  *joined = nullptr;
  sutl_QUEUE<char*> chunks(kChunkQueueBlockSize);
  int areaCount = 0;  // bytes collected in area, below kRecoveryBlockSize between pieces
  bool seen = false;  // whether any byte of the string has been read
  for (;;) {
    if (bufferPosition == bufferFill && !Supply()) {
      FreeChunks(chunks);
      return seen ? kReadPartial : kReadNone;
    }
    const unsigned char* start = readBuffer + bufferPosition;
    int available = bufferFill - bufferPosition;
    // Limits each scan to what area can still take, so the copy below cannot overrun it. A
    // follower's larger buffer may therefore hold a long string whole and still have it collected
    // in pieces.
    int room = kRecoveryBlockSize - areaCount;
    int span = available < room ? available : room;
    const unsigned char* zero = static_cast<const unsigned char*>(memchr(start, 0, static_cast<size_t>(span)));
    if (zero != nullptr && !seen) {
      // The whole string lies in the read buffer: hand it out from there.
      *bytes = start;
      *size = static_cast<int32_t>(zero - start + 1);
      bufferPosition += *size;
      return kReadAll;
    }
    seen = true;
    int piece = zero != nullptr ? static_cast<int>(zero - start + 1) : span;
    memcpy(area + areaCount, start, static_cast<size_t>(piece));
    areaCount += piece;
    bufferPosition += piece;
    // Leaves before the test for a full area, so a string of exactly kRecoveryBlockSize bytes,
    // zero byte included, stays in area and needs no chunk.
    if (zero != nullptr) break;
    if (areaCount == kRecoveryBlockSize) {
      // With blocks of 4096 bytes the limit is 2147483647 / 4096 = 524287 chunks. Another full
      // area without a zero byte would already make 2147483648 bytes, one more than a stored size
      // can express.
      if (chunks.numEntries >= kLongestField / kRecoveryBlockSize) {
        FreeChunks(chunks);
        return kReadOversize;
      }
      unsigned char* chunk = NewChunk();
      memcpy(chunk, area, kRecoveryBlockSize);
      chunks.Add(reinterpret_cast<char*>(chunk));
      areaCount = 0;
    }
  }
  long total = chunks.numEntries * kRecoveryBlockSize + areaCount;
  // Catches the one case the chunk limit lets through: 524287 chunks and a zero byte that is the
  // last byte of a full area. With 4095 bytes in area the total is exactly kLongestField and is
  // accepted.
  if (total > kLongestField) {
    FreeChunks(chunks);
    return kReadOversize;
  }
  *size = static_cast<int32_t>(total);
  if (chunks.numEntries == 0) {
    *bytes = area;
    return kReadAll;
  }
  unsigned char* whole = static_cast<unsigned char*>(malloc(static_cast<size_t>(total)));
  if (whole == nullptr) {
    sutl_Log(sutl_LogLevel::kError, "TMain", "suts_StgRecoveryPlayback: %s\n", strerror(errno));
    abort();
  }
  // The chunks are full blocks and go first, the rest in area goes last: a string of 10000 bytes
  // is two chunks (8192 bytes) plus 1808 bytes from area.
  long offset = 0;
  while (chunks.numEntries > 0) {
    char* chunk = chunks.Get();
    memcpy(whole + offset, chunk, kRecoveryBlockSize);
    free(chunk);
    offset += kRecoveryBlockSize;
  }
  memcpy(whole + offset, area, static_cast<size_t>(areaCount));
  *bytes = whole;
  *joined = whole;
  return kReadAll;
}

// Used only after ReadOneRecord has reset both lengths, so it frees what this record stored and
// nothing left from an earlier one.
suts_StgRecoveryPlayback::RecordOutcome suts_StgRecoveryPlayback::Abandon(suts_StgEntry& entry, RecordOutcome outcome) {
  entry.key.Free();
  entry.value.Free();
  return outcome;
}

int suts_StgRecoveryPlayback::QNext(suts_StgEntry& entry) { return ReadRecord(entry, true); }

int suts_StgRecoveryPlayback::QSkip(suts_StgEntry& entry) { return ReadRecord(entry, false); }

std::string suts_StgRecoveryPlayback::SkipReport() const {
  // Tests the names and not the byte count, because a file passed over whole adds a name but no
  // bytes.
  if (skippedFiles.empty()) return "";
  return ", " + std::to_string(skippedBytes) + " bytes skipped (" + skippedFiles + ")";
}

void suts_StgRecoveryPlayback::ReportUnreadable(RecordOutcome outcome, long start) {
  // A follower stops quietly where the data ends at a field, as it does at a record boundary.
  if (mode == kPlaybackFollow && outcome == kRecordStopped) return;
  sutl_Log(sutl_LogLevel::kWarning, "TMain", "%s", outcome == kRecordDamaged ? kDamagedMessage : kIncompleteMessage);
  if (mode == kPlaybackFollow) return;
  // Counted from the start of the unreadable record, not from where reading stopped: in a file of
  // 500 bytes with the bad record at offset 120, 380 bytes are skipped.
  const long rest = fileSize - start;
  char* path = suts_RecoveryFilePath(directory, static_cast<unsigned long>(currentFileNumber));
  sutl_Log(sutl_LogLevel::kWarning, "TMain", kPassedOverMessage, path,
           outcome == kRecordDamaged ? "damaged record" : "record cut short", start, rest);
  free(path);
  skippedBytes += static_cast<unsigned long>(rest);
  if (!skippedFiles.empty()) skippedFiles += ", ";
  skippedFiles +=
      suts_RecoveryFileName(static_cast<unsigned long>(currentFileNumber)) + " from offset " + std::to_string(start);
}

// The end of a file leads on to the next one without a message. Once endFlag is set the loop is
// not entered again, so later calls return 1 even if files have been added since.
int suts_StgRecoveryPlayback::ReadRecord(suts_StgEntry& entry, bool keep) {
  while (endFlag == 0) {
    // Taken before reading, because a failed ReadOneRecord has already consumed part of the
    // record.
    const long start = FileOffset();
    const RecordOutcome outcome = ReadOneRecord(entry, keep);
    if (outcome == kRecordComplete) return 0;
    if (outcome != kRecordFileEnd) {
      ReportUnreadable(outcome, start);
      if (mode == kPlaybackFollow) break;
    }
    if (!MoveToNextFile()) break;
  }
  endFlag = 1;
  return endFlag;
}

// Checks the whole record before changing anything. On false the position is unchanged, so
// ReadOneRecord starts over at the header and works out which outcome applies.
bool suts_StgRecoveryPlayback::ReadRecordInBuffer(suts_StgEntry& entry, bool keep) {
  const unsigned char* record = readBuffer + bufferPosition;
  const long available = bufferFill - bufferPosition;
  if (available < kRecoveryHeaderBytes) return false;
  int64_t time;
  int32_t valueLength;
  memcpy(&time, record, kTimeStampBytes);
  memcpy(&valueLength, record + kTimeStampBytes, kRecoveryValueLengthBytes);
  if (valueLength < 0) return false;
  const unsigned char* key = record + kRecoveryHeaderBytes;
  const long afterHeader = available - kRecoveryHeaderBytes;
  long keySize;
  if (spec->fieldTypes[0] == kTypeString64) {
    const void* zero = memchr(key, 0, static_cast<size_t>(afterHeader));
    if (zero == nullptr) return false;
    keySize = static_cast<const unsigned char*>(zero) - key + 1;
  } else {
    keySize = suts_FixedFieldBytes(spec->fieldTypes[0]);
    if (keySize == 0) return false;
  }
  const long recordBytes = kRecoveryHeaderBytes + keySize + valueLength;
  // The buffer can hold bytes beyond the recorded size when the file grew after it was opened.
  // Such a record is left to ReadOneRecord, which can look the size up again.
  if (recordBytes > available || !FitsInFile(recordBytes)) return false;
  // The value's fields must fill exactly its length, each string ending in its first zero byte.
  const unsigned char* value = key + keySize;
  long offset = 0;
  for (int32_t i = 1; i < spec->numFields; ++i) {
    if (spec->fieldTypes[i] == kTypeString64) {
      // The search stops at the end of the value, so a string cannot run on into the next record.
      // With no bytes left it finds nothing and the record is refused.
      const void* zero = memchr(value + offset, 0, static_cast<size_t>(valueLength - offset));
      if (zero == nullptr) return false;
      offset = static_cast<const unsigned char*>(zero) - value + 1;
    } else {
      const long size = suts_FixedFieldBytes(spec->fieldTypes[i]);
      if (size == 0 || size > valueLength - offset) return false;
      offset += size;
    }
  }
  // Two string fields "ab" and "c" take 3 + 2 = 5 bytes with their zero bytes, so a value length
  // of 6 is refused here and one of 4 already in the loop.
  if (offset != valueLength) return false;
  entry.time = time;
  // The lengths are reset without freeing, since the storage of a record returned earlier belongs
  // to the caller.
  entry.key.length = 0;
  entry.value.length = 0;
  if (keep) {
    entry.key.Allocate(static_cast<int32_t>(keySize));
    memcpy(entry.key.Data(), key, static_cast<size_t>(keySize));
    entry.value.Allocate(valueLength);
    memcpy(entry.value.Data(), value, static_cast<size_t>(valueLength));
  }
  bufferPosition += static_cast<int>(recordBytes);
  return true;
}

suts_StgRecoveryPlayback::RecordOutcome suts_StgRecoveryPlayback::ReadOneRecord(suts_StgEntry& entry, bool keep) {
  if (ReadRecordInBuffer(entry, keep)) return kRecordComplete;
  unsigned char header[kRecoveryHeaderBytes];
  ReadOutcome outcome = ReadBytes(header, kRecoveryHeaderBytes);
  // No byte at all is the regular end of a file, while a header begun but not finished is a cut
  // record.
  if (outcome == kReadNone) return kRecordFileEnd;
  if (outcome == kReadPartial) return kRecordCut;
  int64_t time;
  int32_t valueLength;
  memcpy(&time, header, kTimeStampBytes);
  memcpy(&valueLength, header + kTimeStampBytes, kRecoveryValueLengthBytes);
  // The returns up to the size check leave entry untouched and so need no Abandon.
  if (valueLength < 0) return kRecordDamaged;
  // The value follows the key, so a value length beyond the rest of the file means the file ends inside
  // the record (or the length is damaged): nothing that large is allocated. A replay's files do not
  // change, so it stops there. A follower's file grows, so it looks at the file's size again; if the
  // value still does not fit, the record is read on without being kept, which ends where the data ends
  // (as for any record not yet complete on disk).
  bool store = keep;
  if (!FitsInFile(valueLength)) {
    if (mode == kPlaybackReplay) return kRecordCut;
    store = keep && RefreshFileSize() && FitsInFile(valueLength);
  }
  entry.time = time;
  entry.key.length = 0;
  entry.value.length = 0;
  if (store) entry.value.Allocate(valueLength);
  // Fetched after Allocate, which decides where the bytes live. It is written through only when
  // store is set.
  unsigned char* valueBytes = entry.value.Data();
  int32_t offset = 0;

  unsigned char area[kRecoveryBlockSize];
  for (int32_t i = 0; i < spec->numFields; ++i) {
    const unsigned char* bytes;
    int32_t size;
    unsigned char* joined = nullptr;
    unsigned char number[kMaxFixedFieldBytes];
    int32_t type = spec->fieldTypes[i];
    if (type == kTypeString64) {
      outcome = ReadString(area, &bytes, &size, &joined);
    } else {
      size = suts_FixedFieldBytes(type);
      if (size == 0) SUTL_INTERNAL_ERROR("ERROR, bad specfield\n");
      outcome = ReadBytes(number, size);
      bytes = number;
    }
    // The file ended exactly between two fields. This is kept apart from a cut inside a field
    // because a follower stops without a warning here.
    if (outcome == kReadNone) return Abandon(entry, kRecordStopped);
    if (outcome == kReadPartial) return Abandon(entry, kRecordCut);
    if (outcome == kReadOversize) return Abandon(entry, kRecordDamaged);

    if (i == 0) {
      if (!store) {
        free(joined);
      } else if (joined != nullptr) {
        // The joined copy is handed over to the key instead of being copied again, so it must not
        // be freed here. Abandon releases it if a later field fails.
        entry.key.length = size;
        entry.key.SetHeapBytes(joined);
      } else {
        // The bytes lie in the read buffer, area or number, which the next field may overwrite, so
        // the key needs its own copy.
        entry.key.Allocate(size);
        memcpy(entry.key.Data(), bytes, static_cast<size_t>(size));
      }
      continue;
    }
    // Has to come before the copy: the value was allocated with valueLength bytes, and a field
    // larger than what is left would be written past its end.
    if (size > valueLength - offset) {
      free(joined);
      return Abandon(entry, kRecordDamaged);
    }
    if (store) memcpy(valueBytes + offset, bytes, static_cast<size_t>(size));
    // Counted even when nothing is stored, so that QSkip finds the same length mismatches as
    // QNext.
    offset += size;
    free(joined);
  }
  // Fields that run too long were caught in the loop, so this finds a value length larger than the
  // sum of its fields.
  if (offset != valueLength) return Abandon(entry, kRecordDamaged);
  // A follower's record that grew to completion after the size was looked at was not kept.
  if (store != keep) return kRecordCut;
  return kRecordComplete;
}
