// The recovery writer: block-buffered appends to the open recovery file, roll-over at record ends,
// confirmation of shipped records and removal of fully confirmed files, and the recovery directory scan.
#include "uts_stgrecovery.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "utl_assert.h"
#include "utl_file.h"
#include "utl_log.h"
#include "utl_sys.h"
#include "uts_stgmetrics.h"

namespace {

constexpr char kSyncedFileName[] = "the open recovery file";

}  // namespace

suts_StgRecovery::suts_StgRecovery(const char* dir, long syncIntervalMillis)
    : directory(strdup(dir)),
      currentFile(nullptr),
      nextFileNumber(1),
      descriptor(-1),
      bufferedCount(0),
      bytesWritten(0),
      backlog(0),
      rollOverThreshold(kRecoveryInitialThreshold),
      sync(syncIntervalMillis, suts_stgMetrics.log.syncs) {
  if (suts_Recovery_LowestRecovFileIndex(directory, 0) != 0) {
    SUTL_INTERNAL_ERROR("ERROR, Recovery directory not empty!\n");
  }
  NewFile();
}

suts_StgRecovery::~suts_StgRecovery() {
  for (sutl_list_base_iter it = fileList.First(); !it.AtEnd(); it.Forward()) {
    delete sutl_LIST<suts_StgRecoveryFile*>::ValueOf(it);
  }
  free(directory);
}

void suts_StgRecovery::WriteThroughBlocks(const unsigned char* data, uint32_t length) {
  while (length > 0) {
    uint32_t room = kRecoveryBlockSize - bufferedCount;
    uint32_t chunk = length < room ? length : room;
    memcpy(blockBuffer + bufferedCount, data, chunk);
    bufferedCount += chunk;
    data += chunk;
    length -= chunk;
    if (bufferedCount == kRecoveryBlockSize) {
      if (sutl_FileWrite(descriptor, blockBuffer, kRecoveryBlockSize) != kRecoveryBlockSize) {
        sutl_ReportFileFailure("write", openPath.c_str(), errno);
        SUTL_INTERNAL_ERROR("ERROR, Write incomplete!\n");
      }
      bufferedCount = 0;
      bytesWritten += kRecoveryBlockSize;
      CountWritten(kRecoveryBlockSize);
      sync.MaybeSync(descriptor, kSyncedFileName, openPath.c_str());
    }
  }
}

void suts_StgRecovery::WriteBuffered(const char* failure) {
  if (sutl_FileWrite(descriptor, blockBuffer, bufferedCount) != static_cast<long>(bufferedCount)) {
    sutl_ReportFileFailure("write", openPath.c_str(), errno);
    SUTL_INTERNAL_ERROR(failure);
  }
  bytesWritten += bufferedCount;
  CountWritten(bufferedCount);
  bufferedCount = 0;
}

void suts_StgRecovery::RollOver() {
  WriteBuffered("ERROR, Closing write incomplete!\n");
  sync.SyncNow(descriptor, kSyncedFileName, openPath.c_str());
  ++nextFileNumber;

  {
    sutl_MutexLock hold(mutex);
    suts_StgRecoveryFile* file = currentFile;
    file->closed = 1;
    file->sizeBytes = bytesWritten;
    close(descriptor);
    descriptor = -1;
    if (file->committedCount == file->elementCount.load(std::memory_order_relaxed)) {
      RemoveFile(file);
    } else {
      backlog += bytesWritten;
      suts_stgMetrics.files.backlogBytes.Set(static_cast<int64_t>(backlog));
    }
    // The threshold adapts at every roll-over. A file that closes with unconfirmed records is at least
    // as large as the threshold, so right after it joins the backlog the backlog cannot be below the
    // threshold: the threshold falls back at roll-overs whose file was already fully confirmed.
    if (backlog > kRecoveryBacklogFactor * rollOverThreshold &&
        rollOverThreshold * kRecoveryThresholdFactor <= maxRollOverThreshold) {
      rollOverThreshold *= kRecoveryThresholdFactor;
    } else if (backlog < rollOverThreshold && rollOverThreshold > kRecoveryInitialThreshold) {
      rollOverThreshold /= kRecoveryThresholdFactor;
    }
  }

  NewFile();
  bytesWritten = 0;
  suts_stgMetrics.log.openFileBytes.Set(0);
}

void suts_StgRecovery::NewFile() {
  char* path = suts_RecoveryFilePath(directory, nextFileNumber);
  descriptor = sutl_CreateExclusiveOrAbort(path, kRecoveryDirFileMode);
  openPath = path;
  free(path);

  suts_StgRecoveryFile* file = new suts_StgRecoveryFile;
  file->fileNumber = nextFileNumber;
  file->elementCount.store(0, std::memory_order_relaxed);
  file->committedCount = 0;
  file->closed = 0;
  file->sizeBytes = 0;
  sutl_MutexLock hold(mutex);
  file->ownLink = &fileList.Append(file)->link;
  currentFile = file;
  suts_stgMetrics.files.files.Add(1);
}

void suts_StgRecovery::DeleteFile(unsigned long fileNumber) {
  char* path = suts_RecoveryFilePath(directory, fileNumber);
  if (sutl_TheSys().Unlink(path) != 0) {
    // perror's layout, which scripts match: the text (with its newline), ": ", the reason.
    sutl_Log(sutl_LogLevel::kError, "TShp", "File removal failed!\n: %s\n", strerror(errno));
  }
  free(path);
}

void suts_StgRecovery::RemoveFile(suts_StgRecoveryFile* file) {
  unsigned long number = file->fileNumber;
  sutl_LIST<suts_StgRecoveryFile*>::FreeNode(fileList.RawRemove(file->ownLink));
  delete file;
  suts_stgMetrics.files.files.Add(-1);
  DeleteFile(number);
}

void suts_StgRecovery::Mark(void* fileRef) {
  suts_StgRecoveryFile* file = static_cast<suts_StgRecoveryFile*>(fileRef);
  sutl_MutexLock hold(mutex);
  ++file->committedCount;
  if (file->closed != 0 && file->committedCount == file->elementCount.load(std::memory_order_relaxed)) {
    // The file's size went into the backlog when it was closed with unconfirmed records.
    backlog -= file->sizeBytes;
    suts_stgMetrics.files.backlogBytes.Set(static_cast<int64_t>(backlog));
    RemoveFile(file);
  }
}

void suts_StgRecovery::WriteOutBuffer() {
  if (bufferedCount != 0) WriteBuffered("ERROR: Flush write incomplete!\n");
  sync.SyncNow(descriptor, kSyncedFileName, openPath.c_str());
}

void suts_StgRecovery::CountWritten(uint32_t bytes) {
  suts_stgMetrics.log.bytesWritten.Add(bytes);
  suts_stgMetrics.log.openFileBytes.Set(static_cast<int64_t>(bytesWritten));
  sync.Wrote();
}

void suts_StgRecovery::Terminate() {
  WriteOutBuffer();
  suts_StgRecoveryFile* file = currentFile;
  currentFile = nullptr;
  close(descriptor);
  descriptor = -1;
  // The other threads have ended; the hold keeps the file records' lock rule the same everywhere.
  sutl_MutexLock hold(mutex);
  file->closed = 1;
  if (file->committedCount == file->elementCount.load(std::memory_order_relaxed)) RemoveFile(file);
}

unsigned long suts_StgRecovery::UnconfirmedCount() { return Snapshot().unconfirmed; }

void suts_StgRecovery::PrintStatus() {
  sutl_MutexLock hold(mutex);
  for (sutl_list_base_iter it = fileList.First(); !it.AtEnd(); it.Forward()) {
    const suts_StgRecoveryFile* file = sutl_LIST<suts_StgRecoveryFile*>::ValueOf(it);
    sutl_Log(sutl_LogLevel::kInfo, "TMain", " %s Elements: %ld Committed: %ld \n",
             suts_RecoveryFileName(file->fileNumber).c_str(), file->elementCount.load(std::memory_order_relaxed),
             file->committedCount);
  }
}

suts_StgRecoveryStats suts_StgRecovery::Snapshot() {
  suts_StgRecoveryStats stats{};
  stats.openFile = nextFileNumber;
  stats.bytesWritten = bytesWritten;
  stats.bufferedBytes = bufferedCount;
  sutl_MutexLock hold(mutex);
  stats.files = fileList.Size();
  for (sutl_list_base_iter it = fileList.First(); !it.AtEnd(); it.Forward()) {
    const suts_StgRecoveryFile* file = sutl_LIST<suts_StgRecoveryFile*>::ValueOf(it);
    if (stats.oldestFile == 0) stats.oldestFile = file->fileNumber;
    stats.newestFile = file->fileNumber;
    stats.confirmed += file->committedCount;
    stats.unconfirmed +=
        static_cast<unsigned long>(file->elementCount.load(std::memory_order_relaxed) - file->committedCount);
  }
  stats.backlogBytes = backlog;
  stats.rollOverThreshold = rollOverThreshold;
  return stats;
}

namespace {

// The file number of a recovery file name (the prefix and decimal digits, as the writer names them: no
// leading zero), or -1 for any other name. A name such as "F01" would be read back as "F1", a file
// that is not there, so it counts as an illegal name; so does a number too large for an int, which
// cannot name a file of this system.
int RecoveryFileNumber(const char* name) {
  if (name[0] != kRecoveryFilePrefix || name[1] == '\0') return -1;
  if (name[1] == '0' && name[2] != '\0') return -1;
  long number = 0;
  for (const char* c = name + 1; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    number = number * 10 + (*c - '0');
    if (number > INT_MAX) return -1;
  }
  return static_cast<int>(number);
}

}  // namespace

int suts_Recovery_LowestRecovFileIndex(const char* directory, int after) {
  DIR* dir = opendir(directory);
  if (dir == nullptr) {
    sutl_Log(sutl_LogLevel::kError, "TMain", "Recovery directory open failed: : %s\n", strerror(errno));
    abort();
  }
  int lowest = 0;
  bool found = false;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (suts_RecoveryScanSkips(name)) continue;
    int number = RecoveryFileNumber(name);
    if (number < 0) {
      sutl_Log(sutl_LogLevel::kError, "TMain", "Illegal name in recovery directory!\n");
      abort();
    }
    if (number > after && (!found || number < lowest)) {
      lowest = number;
      found = true;
    }
  }
  closedir(dir);
  return lowest;
}
