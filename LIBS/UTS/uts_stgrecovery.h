// The recovery writer: the stager's write-ahead log. Every accepted record is appended to the open
// recovery file before it is handed on; a file is closed at a record boundary once it has grown past the
// roll-over threshold, and removed as soon as it is closed and every record in it has been confirmed.
#pragma once

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>

#include "utl_bytefield.h"
#include "utl_listbase.h"
#include "utl_lock.h"
#include "uts_recoveryformat.h"
#include "uts_stgsync.h"

// The writer's record of one recovery file of this run. Its address is the recovery file reference that
// travels with each record to the shipper and comes back in suts_StgRecovery::Mark.
// Invariants:
//   1. committedCount <= elementCount.
//   2. closed == 0 only for the writer's current file, which is the last in its file list.
//   3. The record is in the file list (ownLink) until its file is removed or the writer is destroyed.
struct suts_StgRecoveryFile {
  sutl_list_link* ownLink;   // this record's node in the writer's file list; set once at creation
  unsigned long fileNumber;  // the N of "F<N>"; set once at creation, read by any thread holding a live ref
  // Records logged into the file. Incremented by the main thread without the lock, and only while the
  // file is open; read under the writer's mutex (Mark reads it only once closed is 1, set under the lock
  // after the last increment). Atomic so that PrintStatus may read it while the main thread logs.
  std::atomic<long> elementCount;
  long committedCount;      // records confirmed by Mark; guarded by the writer's mutex
  int32_t closed;           // 0 while open, 1 once closed; guarded by the writer's mutex
  unsigned long sizeBytes;  // the file's size in bytes once closed (0 while open); guarded by the mutex
};

// What the recovery writer holds at one moment (suts_StgRecovery::Snapshot).
struct suts_StgRecoveryStats {
  long files;                       // recovery files of this run not yet removed, the open one included
  unsigned long oldestFile;         // the N of the oldest of them ("F<N>"), 0 when there is none
  unsigned long newestFile;         // the N of the newest of them, 0 when there is none
  unsigned long openFile;           // the N of the open file (of the last one opened, after Terminate)
  unsigned long unconfirmed;        // records logged and not confirmed (UnconfirmedCount)
  long confirmed;                   // records confirmed in the files not yet removed
  unsigned long backlogBytes;       // bytes in closed files that still hold unconfirmed records
  unsigned long bytesWritten;       // bytes of the open file passed to the file system
  uint32_t bufferedBytes;           // bytes in the block buffer, not yet written to the open file
  unsigned long rollOverThreshold;  // open file size at which it closes at the next record end
};

// Requires for every member function except Mark and PrintStatus: called on the main thread (the
// receiver, and before it the start-up replay), or after the other threads have been joined.
class suts_StgRecovery {
 public:
  // Aborts when the directory cannot be read or holds an illegal name; fails the assertion
  // "ERROR, Recovery directory not empty!\n" when it holds a recovery file. Opens F1. With a sync
  // interval (milliseconds, 0 and above) the open file is synced at most that often while it holds
  // unsynced bytes, and always at a roll-over and at a write-out (WriteOutBuffer, Terminate).
  explicit suts_StgRecovery(const char* directory, long syncIntervalMillis = kNoSyncInterval);
  // Frees the directory copy and every remaining file record; closes no descriptor and removes no file.
  ~suts_StgRecovery();
  suts_StgRecovery(const suts_StgRecovery&) = delete;
  suts_StgRecovery& operator=(const suts_StgRecovery&) = delete;

  // Appends length bytes (none when length <= 0) through the block buffer. A nonzero endOfRecord marks a
  // record end, the only point where the open file may be rolled over. Every file write it causes has
  // completed when it returns.
  void AsyncWrite(const void* data, int length, int endOfRecord);
  // Shipper thread: confirms one shipped record of the referenced file. A closed file whose records are
  // now all confirmed is removed at once; the open file only counts.
  void Mark(void* fileRef);
  // Once, at shutdown: writes out the block buffer, closes the open file and removes it when all its
  // records are confirmed. Opens no new file.
  void Terminate();
  // Writes the block buffer's bytes to the open file, which stays open: after it every record logged so
  // far is in the file system, and on stable storage when a sync interval is set. The receiver calls it
  // whenever it is about to wait for more of the feed, so that a pause never leaves accepted records in
  // memory only; Terminate starts with it; the ends that leave the files for a replay (termination
  // marker, lost ship link, a second stop signal) call it alone. At full speed, with data always waiting,
  // the buffer only ever goes out in whole blocks.
  void WriteOutBuffer();
  // Records logged in this run and not confirmed: those a replay of this directory would bring back.
  // Takes the mutex.
  unsigned long UnconfirmedCount();
  // One line per file record, oldest first, on standard error. Takes the mutex.
  void PrintStatus();

  // The per-record logging protocol: counts the record in the current file, then writes time stamp,
  // value length, key and value (the last write ends the record). Returns the record's recovery file
  // reference. The record lies entirely in the file counted, since a file closes only after a record's
  // last byte.
  suts_StgRecoveryFile* LogRecord(long time, const sutl_RawBytefield& key, const sutl_RawBytefield& value);
  // Requires: fileRef is a live reference (its file holds an unconfirmed record, or the caller
  // otherwise knows that Mark has not removed it).
  static unsigned long FileNumberOf(void* fileRef) {
    return static_cast<const suts_StgRecoveryFile*>(fileRef)->fileNumber;
  }

  // Keeps the roll-over threshold at most maxBytes from the next roll-over on (never below
  // kRecoveryInitialThreshold), so that with a backlog limit no file grows to a large part of it: a
  // file goes only once every record in it is confirmed, and the newest files wait for the window.
  void CapRollOverThreshold(unsigned long maxBytes) {
    maxRollOverThreshold = maxBytes > kRecoveryInitialThreshold ? maxBytes : kRecoveryInitialThreshold;
  }

  // What the writer holds, for a status report or a supervisor: taken at one moment under the mutex
  // (the main thread's own counters are exact because the main thread calls it).
  [[nodiscard]] suts_StgRecoveryStats Snapshot() SUTL_EXCLUDES(mutex);

  // Test hook: counts one record in the open file, as LogRecord does, and returns its file reference,
  // for a test that then writes the record's bytes with AsyncWrite. It reaches the one state LogRecord
  // cannot: a record confirmed before its last byte is logged, so that a file is confirmed completely
  // when it rolls over (LogRecord rolls over before it hands the record's reference out).
  suts_StgRecoveryFile* TEST_CountRecord() { return CountRecordInOpenFile(); }

 private:
  // Creates recovery file nextFileNumber exclusively (kRecoveryDirFileMode) and makes it the current
  // file; aborts when it cannot be created.
  void NewFile();
  // Removes recovery file fileNumber; a failure is reported and survived.
  void DeleteFile(unsigned long fileNumber);
  // Counts one more record in the open file (the first step of LogRecord) and returns its file record.
  suts_StgRecoveryFile* CountRecordInOpenFile() {
    suts_StgRecoveryFile* file = currentFile;
    file->elementCount.store(file->elementCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return file;
  }
  // The part of AsyncWrite that fills and writes whole blocks.
  void WriteThroughBlocks(const unsigned char* data, uint32_t length);
  // Writes the block buffer's bytes (possibly none) to the open file; a short write fails the assertion
  // `failure`.
  void WriteBuffered(const char* failure);
  // Counts bytes just passed to the file system for the open file (metrics, sync policy).
  void CountWritten(uint32_t bytes);
  // Closes the open file at a record end and opens the next one.
  void RollOver();
  // Requires: mutex held. Unlinks and frees the file record, then removes its file from the directory.
  void RemoveFile(suts_StgRecoveryFile* file) SUTL_REQUIRES(mutex);

  char* directory;  // owned copy of the recovery directory path; immutable after construction
  // Guards fileList, every file record's committedCount, closed and sizeBytes, backlog and the changes
  // of rollOverThreshold. Never held while taking another lock.
  sutl_Mutex mutex;
  // All files of this run not yet removed, oldest first.
  sutl_LIST<suts_StgRecoveryFile*> fileList SUTL_GUARDED_BY(mutex);
  // The open file, always the last in fileList; null after Terminate. Main thread only; set under mutex.
  suts_StgRecoveryFile* currentFile;
  unsigned long nextFileNumber;  // number of the open file; main thread only
  int descriptor;                // the open file's descriptor; main thread only
  std::string openPath;          // the open file's path, for the messages of a failed write; main thread only
  // Bytes not yet written to the open file; main thread only.
  unsigned char blockBuffer[kRecoveryBlockSize];
  uint32_t bufferedCount;  // bytes in blockBuffer, always below kRecoveryBlockSize between calls
  // Bytes of the open file passed to the file system: whole blocks, plus what each write-out of the
  // buffer passed early (a pause in the feed). Main thread only.
  unsigned long bytesWritten;
  // Bytes in closed files that still hold unconfirmed records: the sum of their sizeBytes.
  unsigned long backlog SUTL_GUARDED_BY(mutex);
  // Open file size at which it closes at the next record end; adapted to the backlog at every roll-over.
  // Written by the main thread under mutex, read by the main thread without it.
  unsigned long rollOverThreshold;
  // The most rollOverThreshold adapts to (CapRollOverThreshold); main thread only.
  unsigned long maxRollOverThreshold = ~0ul;
  // When the open file is synced; main thread only.
  suts_StgSyncPolicy sync;
};

// The hot path: a record that fits the free part of the block buffer costs memory copies only.
inline void suts_StgRecovery::AsyncWrite(const void* data, int length, int endOfRecord) {
  if (length > 0) {
    uint64_t end = static_cast<uint64_t>(bufferedCount) + static_cast<uint64_t>(length);
    if (end < kRecoveryBlockSize) {
      memcpy(blockBuffer + bufferedCount, data, static_cast<uint32_t>(length));
      bufferedCount = static_cast<uint32_t>(end);
    } else {
      WriteThroughBlocks(static_cast<const unsigned char*>(data), static_cast<uint32_t>(length));
    }
  }
  if (endOfRecord != 0 && bytesWritten >= rollOverThreshold) RollOver();
}

inline suts_StgRecoveryFile* suts_StgRecovery::LogRecord(long time, const sutl_RawBytefield& key,
                                                         const sutl_RawBytefield& value) {
  suts_StgRecoveryFile* file = CountRecordInOpenFile();
  int64_t stamp = time;
  int32_t valueLength = value.length;
  AsyncWrite(&stamp, kTimeStampBytes, 0);
  AsyncWrite(&valueLength, kRecoveryValueLengthBytes, 0);
  AsyncWrite(key.Data(), key.length, 0);
  AsyncWrite(value.Data(), value.length, 1);
  return file;
}

// Scans directory and returns the smallest recovery file number greater than after, or 0 when there is
// none. Aborts when the directory cannot be opened or holds an illegal name.
int suts_Recovery_LowestRecovFileIndex(const char* directory, int after);
