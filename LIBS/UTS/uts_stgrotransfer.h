// The transfer queue: hands logged records from the main thread to the organizer thread, first in,
// first out, with at most its memory limit of records held in memory whatever the organizer's delay.
// Older waiting records are read back from the recovery files, each with the reference of its file.
#pragma once

#include <vector>

#include "utl_bytefield.h"
#include "utl_lock.h"
#include "utl_queue.h"
#include "uts_stgplayback.h"

struct suts_StgRecoveryFile;
struct suts_tsspec;

// The least memory limit, and the limit of a queue built without one: records held in memory at most;
// older waiting records are read back from the recovery files.
constexpr long kTransferMemoryLimit = 1000;
// The stager's memory limit: eight ingest batches, so that the organizer may fall a few batches behind
// (a window advance, a ship request) and still take every record from memory, since a read-back holds
// the organizer's mutex, which the receiver needs for every hand-off. Not more: the read-back passes
// the records taken from memory this many records behind the writer, and closer stays in the caches
// (65536 cost the receiver more CPU than it saved).
constexpr long kStagerTransferMemoryLimit = 8192;
// A record read back has at least the memory limit of records logged after it: enough bytes that it has
// left the writer's block buffer, for the default block and for the stager's.
static_assert(kTransferMemoryLimit * kRecoveryMinRecordBytes >= kRecoveryBlockSize, "limit covers a block");
static_assert(kStagerTransferMemoryLimit * kRecoveryMinRecordBytes >= kRecoveryWriteBlockSize,
              "stager's limit covers the stager's block");

// Every member, and every call, is guarded by the organizer's mutex (orgMutex): the main thread adds
// under it, the organizer thread takes under it (and waits on it for records). The one exception is
// ReadTaken, which the organizer calls without orgMutex: it touches only the playback, its position
// (playbackFile, playbackIndex, playbackEnded) and takenRuns, which no Add touches while records taken
// by TakeFromDisk are unread. The queue takes no lock of its own, and it never takes the recovery
// writer's mutex.
//
// The trail records are the records added that the read-back has not yet passed; their position in the
// recovery files (file number, index of the record within its file) is known from the runs. The
// playback may lag behind the oldest trail record (it passes records of removed files by counting
// alone), never lead it; it only reads records that lie at or before that position, which are complete
// on disk because at least memoryLimit records were logged after them.
// Invariants after every complete operation (limit is memoryLimit, at least kTransferMemoryLimit):
//   1. trail >= queued >= 0, and trail is the sum of the counts of the runs.
//   2. The in-memory queue holds min(queued, limit) entries: the newest waiting records.
//   3. While queued <= limit, trail <= limit: the trail - queued oldest trail records have been taken
//      from memory already.
//   4. While queued > limit, trail == queued: the oldest trail record is the oldest waiting record.
//   5. Runs follow each other in the files: file numbers increase strictly from the oldest run to the
//      newest, and a run's records are consecutive in its file from index nextIndex on.
//   6. Unless it has ended, the playback's next record is at or before the oldest trail record.
// CheckInvariants checks them all; the queue's tests call it after every operation, and the
// organizer after every drain in debug and sanitizer builds.
class suts_StgROTransfer {
 public:
  // One record held in memory. Its key and value storage belongs to the entry and passes with it.
  struct QEntry {
    suts_StgRecoveryFile* ref;  // the writer's record of the file that holds the record; null for the termination entry
    long time;                  // the record's time stamp; negative only in the termination entry
    sutl_RawBytefield key;
    sutl_RawBytefield value;
  };
  // A record logged and not yet added: what AddBatch takes, with the index of the record within its
  // file, read when it was logged (later records of the same file may be logged before it is added).
  struct Logged {
    suts_StgRecoveryFile* ref;  // never null
    long index;
    long time;
    sutl_RawBytefield key;
    sutl_RawBytefield value;
  };

  // Requires: the recovery writer's first file already exists in recoveryDir (the playback opens it);
  // memoryLimit >= kTransferMemoryLimit, and memoryLimit records of the writer's least size
  // (kRecoveryMinRecordBytes) fill at least its block buffer, so that a record that many records old is
  // in the file system. The spec must outlive the queue.
  suts_StgROTransfer(const suts_tsspec& spec, const char* recoveryDir, long memoryLimit = kTransferMemoryLimit);
  // Frees the storage of every entry still held; closes the playback's file.
  ~suts_StgROTransfer();
  suts_StgROTransfer(const suts_StgROTransfer&) = delete;
  suts_StgROTransfer& operator=(const suts_StgROTransfer&) = delete;

  // The termination entry: the last entry ever queued, with time kTerminationTime, a null reference and
  // no key or value. A record's time is never negative, so a negative time marks the termination
  // entry and nothing else; the receiver and the replay refuse records with one.
  static constexpr long kTerminationTime = -1;
  static bool IsTerminationTime(long time) { return time < 0; }

  // Main thread. Requires: the record was just logged into file with the writer's LogRecord, and its
  // time is not negative. Takes over the key and value storage. Wakes the organizer thread when it waits.
  void Add(suts_StgRecoveryFile& file, long time, sutl_RawBytefield key, sutl_RawBytefield value);
  // Main thread. The record just logged into file with LogRecord, for a later AddBatch.
  static Logged JustLogged(suts_StgRecoveryFile& file, long time, sutl_RawBytefield key, sutl_RawBytefield value);
  // Main thread: adds n logged records in their order, as n calls of Add would (each record's index
  // given, not read), and wakes the organizer thread once when it waits. Takes over their storage.
  void AddBatch(const Logged* records, long n);
  // Main thread, once, after the last Add: queues the termination entry, which is not logged.
  void AddTermination() {
    AddOne(Logged{nullptr, 0, kTerminationTime, sutl_RawBytefield{}, sutl_RawBytefield{}});
    WakeOrganizer();
  }
  // Organizer thread. Requires: Queued() > 0. Returns the oldest waiting record; the caller owns its
  // storage.
  QEntry Get();
  // Organizer thread, the read-back in two halves, so that the receiver need not wait on orgMutex while
  // records are read from the files. TakeFromDisk, with orgMutex held: when the oldest waiting records
  // are only on disk (Queued() above the memory limit), takes up to max of them off the counts as that
  // many Get calls would, without reading them, and returns how many (0 when the oldest waiting record
  // is in memory). ReadTaken, without orgMutex, before the organizer's next call: reads the n records
  // just taken into out, oldest first, with their references; the caller owns their storage. Meanwhile
  // only the organizer uses the playback: an Add passes records with it only while Queued() <= the
  // memory limit, and TakeFromDisk leaves at least the limit waiting.
  long TakeFromDisk(long max);
  void ReadTaken(QEntry* out, long n);
  // Organizer thread. Requires: orgMutex is held (it is released while waiting). Returns once
  // Queued() > 0.
  void WaitForRecords(sutl_Mutex& orgMutex) SUTL_REQUIRES(orgMutex);
  // Records added and not yet taken, the termination entry included.
  long Queued() const { return queued; }

  // Test hooks: the trail, the run queue and the playback's position, read only. No interface shows
  // them (the records in memory show through CheckInvariants' invariant 2 and the read-back count).
  long TEST_Trail() const { return trail; }
  long TEST_RunCount() const { return runs.numEntries; }
  bool TEST_PlaybackEnded() const { return playbackEnded; }
  unsigned long TEST_PlaybackFile() const { return playbackFile; }
  // The records held in memory at most.
  long MemoryLimit() const { return memoryLimit; }
  // Checks invariants 1-6 above, and that every entry in memory carries the reference of its run; the
  // first one broken is reported as an internal error naming it. Built into every build so that the
  // release tests can call it; the organizer calls it after every drain in debug and sanitizer builds.
  void CheckInvariants() const;

 private:
  // A run of consecutive trail records logged into the same recovery file.
  struct PEntry {
    suts_StgRecoveryFile* ref;  // the writer's record of the file; null for the termination entry's run
    long count;                 // records of the run still in the trail; above 0
    unsigned long fileNumber;   // the file's number (kNoFileNumber for the termination entry's run)
    long nextIndex;             // index within the file of the run's oldest record
  };
  // The file number of the termination entry's run, which no file holds: above every file.
  static constexpr unsigned long kNoFileNumber = ~0UL;

  // Results of reading back the oldest trail record.
  enum ReadBackResult {
    kReadOldest,       // entry holds the oldest trail record
    kReadPastRemoved,  // runs of removed files were counted off (trail fell); entry holds the new oldest
    kReadNothing,      // the playback yielded no record
  };
  // What a read from the playback does with the record it reaches.
  enum RecordUse {
    kKeepRecord,  // the entry gets the record's key and value, which the caller then owns
    kPassRecord,  // the record is only passed: the entry gets no key and no value, nothing is allocated
  };

  // The memory queue's ends. Requires for MemoryAdd: memoryCount < memoryLimit; for MemoryGet:
  // memoryCount > 0.
  void MemoryAdd(const QEntry& entry) { memoryRing[(memoryHead + memoryCount++) % memoryLimit] = entry; }
  QEntry MemoryGet() {
    const QEntry entry = memoryRing[memoryHead];
    memoryHead = (memoryHead + 1) % memoryLimit;
    --memoryCount;
    return entry;
  }
  void AppendRun(suts_StgRecoveryFile* ref, long index);
  // Add without the wake-up.
  void AddOne(const Logged& record);
  void WakeOrganizer() {
    if (organizerWaiting) recordsAdded.Broadcast();
  }
  // Requires: a run is held and 0 < n <= its count. Removes n records from the oldest run, and the run
  // itself when none is left. trail is the caller's.
  void CountDownOldestRun(long n);
  // Whether reading up to the oldest trail record cannot make the playback run past what is on disk:
  // it reads inside that record's file already, or the file still exists so the playback cannot pass it.
  bool ReadBackIsSafe();
  // Requires: trail > 0. Reads up to and including the oldest trail record, discarding the records
  // before it (taken from memory, counted off, but not yet read), and counting off the runs of files
  // that the playback found removed. The record reached is kept or passed as use says.
  ReadBackResult ReadBackOldest(suts_StgEntry& entry, RecordUse use);
  // Reads up to the record at index within file (a waiting record, so its file is present) and keeps
  // it in entry, discarding the records before it; a failure is an internal error.
  void ReadRecordAt(unsigned long file, long index, suts_StgEntry& entry);
  // The playback's next record (kept or passed as use says) and its position; false when there is
  // none. An ended playback is rebuilt first.
  bool NextRecord(suts_StgEntry& entry, unsigned long& file, long& index, RecordUse use);
  // Counts off, whole, the runs of files before fileNumber, reducing trail. Returns the records counted
  // off.
  long CountOffRunsBefore(unsigned long fileNumber);

  const long memoryLimit;              // records held in memory at most
  suts_StgRecoveryPlayback* playback;  // owned; reads this run's recovery directory; rebuilt after it ended
  // The memory queue: the newest waiting records, oldest first, in a ring of memoryLimit entries
  // allocated once, so that holding a record costs no allocation. Entry k (0 <= k < memoryCount) is
  // memoryRing[(memoryHead + k) % memoryLimit]; 0 <= memoryHead < memoryLimit.
  QEntry* memoryRing;  // owned
  long memoryHead;
  long memoryCount;
  long queued;  // records added and not yet taken
  long trail;   // records added that the read-back has not yet passed

  // The run queue: the references of the trail records, oldest first, run-length encoded. A record
  // added to the newest run's file grows that run in place (Back), and the read-back counts the oldest
  // run down in place (Front).
  sutl_QUEUE<PEntry> runs;

  // Where the playback stands: the file it read its last record from (or opened first), and how many
  // records it has read from that file. playbackEnded: it returned no record; it is rebuilt before the
  // next read that must succeed.
  unsigned long playbackFile;
  long playbackIndex;
  bool playbackEnded;
  unsigned long missingFile;  // the last file number found removed (0 for none), not looked up again

  // The runs of the records TakeFromDisk took and ReadTaken has not read yet, oldest first (counts
  // in the run's count, positions from nextIndex). Organizer thread only; empty between drains.
  std::vector<PEntry> takenRuns;

  // The organizer thread waits on recordsAdded, with orgMutex, while organizerWaiting; Add and AddBatch
  // signal it then.
  sutl_CondVar recordsAdded;
  bool organizerWaiting;

  const suts_tsspec* spec;  // not owned
  char* directory;          // owned copy of the recovery directory
};
