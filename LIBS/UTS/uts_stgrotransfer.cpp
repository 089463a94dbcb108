// The transfer queue: the read-back follows the recovery writer through the same files, at most
// memoryLimit records behind the newest record, and the run queue gives every record read back
// the reference of the file it was logged into. Files removed ahead of the read-back (all their records
// taken and confirmed) are passed by counting, so the playback never falls out of step nor reads bytes
// the writer still holds in its buffer.
#include "uts_stgrotransfer.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "utl_assert.h"
#include "uts_recoveryformat.h"
#include "uts_stgmetrics.h"
#include "uts_stgrecovery.h"

namespace {

constexpr long kRunBlockSize = 8;

void FreeStorage(sutl_RawBytefield& key, sutl_RawBytefield& value) {
  key.Free();
  value.Free();
}

}  // namespace

suts_StgROTransfer::suts_StgROTransfer(const suts_tsspec& specification, const char* recoveryDir, long limit)
    : memoryLimit(limit),
      playback(new suts_StgRecoveryPlayback(specification, recoveryDir, kPlaybackFollow)),
      memoryRing(new QEntry[static_cast<size_t>(limit)]),
      memoryHead(0),
      memoryCount(0),
      queued(0),
      trail(0),
      runs(kRunBlockSize),
      playbackFile(0),
      playbackIndex(0),
      playbackEnded(playback->CurrentFileNumber() < 0),
      missingFile(0),
      organizerWaiting(false),
      spec(&specification),
      directory(strdup(recoveryDir)) {
  SUTL_ASSERT(memoryLimit >= kTransferMemoryLimit, "ERROR, transfer queue memory limit below its least value.");
  if (!playbackEnded) playbackFile = static_cast<unsigned long>(playback->CurrentFileNumber());
}

suts_StgROTransfer::~suts_StgROTransfer() {
  while (memoryCount > 0) {
    QEntry entry = MemoryGet();
    FreeStorage(entry.key, entry.value);
  }
  delete playback;
  free(directory);
  delete[] memoryRing;
  // runs frees its blocks.
}

void suts_StgROTransfer::AppendRun(suts_StgRecoveryFile* ref, long index) {
  PEntry run{ref, 1, kNoFileNumber, 0};
  if (ref != nullptr) {
    run.fileNumber = ref->fileNumber;
    run.nextIndex = index;
  }
  runs.Add(run);
}

void suts_StgROTransfer::CountDownOldestRun(long n) {
  PEntry& run = runs.Front();
  run.count -= n;
  run.nextIndex += n;
  if (run.count == 0) runs.Get();
}

long suts_StgROTransfer::CountOffRunsBefore(unsigned long fileNumber) {
  long passed = 0;
  while (runs.numEntries > 0 && runs.Front().fileNumber < fileNumber) {
    long count = runs.Front().count;
    passed += count;
    CountDownOldestRun(count);
  }
  trail -= passed;
  // A removed file held only records that were taken and confirmed, never a waiting one; anything else
  // means the files lost records that are still waiting.
  SUTL_ASSERT(trail >= queued && (runs.numEntries > 0 || passed == 0), "ERROR, recovery read failed!\n");
  return passed;
}

bool suts_StgROTransfer::NextRecord(suts_StgEntry& entry, unsigned long& file, long& index, RecordUse use) {
  if (playbackEnded) {
    // A new playback starts at the lowest-numbered file still present; the caller skips what is
    // already passed.
    delete playback;
    playback = new suts_StgRecoveryPlayback(*spec, directory, kPlaybackFollow);
    if (playback->CurrentFileNumber() < 0) return false;
    playbackEnded = false;
    playbackFile = static_cast<unsigned long>(playback->CurrentFileNumber());
    playbackIndex = 0;
  }
  if ((use == kKeepRecord ? playback->QNext(entry) : playback->QSkip(entry)) != 0) {
    playbackEnded = true;
    return false;
  }
  unsigned long from = static_cast<unsigned long>(playback->CurrentFileNumber());
  if (from != playbackFile) {
    playbackFile = from;
    playbackIndex = 0;
  }
  file = from;
  index = playbackIndex++;
  return true;
}

bool suts_StgROTransfer::ReadBackIsSafe() {
  if (playbackEnded) return false;
  unsigned long oldestFile = runs.Front().fileNumber;
  if (oldestFile == playbackFile) return true;
  if (oldestFile == missingFile) return false;
  // The playback is at the end of an earlier file and moves to the lowest-numbered file present.
  char* path = suts_RecoveryFilePath(directory, oldestFile);
  bool present = access(path, F_OK) == 0;
  free(path);
  if (!present) missingFile = oldestFile;
  return present;
}

suts_StgROTransfer::ReadBackResult suts_StgROTransfer::ReadBackOldest(suts_StgEntry& entry, RecordUse use) {
  bool countedOff = false;
  for (;;) {
    unsigned long file;
    long index;
    if (!NextRecord(entry, file, index, use)) return kReadNothing;
    // Files between the playback's last file and this one were removed after the safety check.
    if (CountOffRunsBefore(file) > 0) countedOff = true;
    const PEntry& oldest = runs.Front();
    if (file == oldest.fileNumber && index == oldest.nextIndex) return countedOff ? kReadPastRemoved : kReadOldest;
    SUTL_ASSERT(file < oldest.fileNumber || index < oldest.nextIndex, "ERROR, recovery read failed!\n");
    // A record passed by counting earlier, read only now.
    FreeStorage(entry.key, entry.value);
  }
}

suts_StgROTransfer::Logged suts_StgROTransfer::JustLogged(suts_StgRecoveryFile& file, long time, sutl_RawBytefield key,
                                                          sutl_RawBytefield value) {
  // The record was the last one counted in its file.
  const long index = file.elementCount.load(std::memory_order_relaxed) - 1;
  return Logged{&file, index, time, key, value};
}

void suts_StgROTransfer::Add(suts_StgRecoveryFile& file, long time, sutl_RawBytefield key, sutl_RawBytefield value) {
  AddOne(JustLogged(file, time, key, value));
  WakeOrganizer();
}

void suts_StgROTransfer::AddBatch(const Logged* records, long n) {
  for (long i = 0; i < n; ++i) AddOne(records[i]);
  WakeOrganizer();
}

void suts_StgROTransfer::WaitForRecords(sutl_Mutex& orgMutex) {
  while (queued == 0) {
    organizerWaiting = true;
    recordsAdded.Wait(orgMutex);
    organizerWaiting = false;
  }
}

void suts_StgROTransfer::AddOne(const Logged& record) {
  suts_StgRecoveryFile* ref = record.ref;
  if (runs.numEntries > 0 && runs.Back().ref == ref) {
    ++runs.Back().count;
  } else {
    AppendRun(ref, record.index);
  }

  if (memoryCount == memoryLimit) {
    QEntry dropped = MemoryGet();  // stays in the recovery files; its run is untouched
    FreeStorage(dropped.key, dropped.value);
  }
  MemoryAdd(QEntry{ref, record.time, record.key, record.value});
  ++queued;
  ++trail;

  if (queued <= memoryLimit && trail > memoryLimit) {
    // The read-back is one record too far behind; that record was taken from memory earlier.
    SUTL_ASSERT(queued == memoryCount, "ERROR, queued/qsize mismatch.");
    SUTL_ASSERT(trail == memoryLimit + 1, "ERROR, trail mismatch.");
    // The record is only passed, never kept: it costs no allocation.
    suts_StgEntry entry;
    ReadBackResult result = ReadBackIsSafe() ? ReadBackOldest(entry, kPassRecord) : kReadNothing;
    if (result == kReadPastRemoved) {
      // Counting off the removed files passed the record already, and the playback has gone one record
      // beyond the oldest trail record: it ends, and is rebuilt should that record be needed from disk.
      playbackEnded = true;
      return;
    }
    // Read or not (its file was removed, or the playback has ended and is rebuilt when a waiting record
    // must come from disk), the record is passed: the counts stay as if it had been read.
    CountDownOldestRun(1);
    --trail;
  }
}

suts_StgROTransfer::QEntry suts_StgROTransfer::Get() {
  if (queued <= memoryLimit) {
    --queued;
    return MemoryGet();
  }
  // The oldest waiting record is only on disk: it is the oldest trail record, and its file is present
  // because the record is not confirmed.
  SUTL_ASSERT(trail > memoryLimit, "ERROR, trail mismatch 2");
  suts_StgEntry entry;
  SUTL_ASSERT(ReadBackOldest(entry, kKeepRecord) == kReadOldest, "ERROR, recovery read failed!\n");
  suts_stgMetrics.organizer.recordsReadBack.Add();
  QEntry out{runs.Front().ref, entry.time, entry.key, entry.value};
  --queued;
  --trail;
  CountDownOldestRun(1);
  return out;
}

long suts_StgROTransfer::TakeFromDisk(long max) {
  SUTL_ASSERT(takenRuns.empty(), "ERROR, transfer queue: records taken from disk were not read.");
  long n = std::min(max, queued - memoryLimit);
  if (n <= 0) return 0;
  // The oldest n trail records are the oldest n waiting records (invariant 4), none of them in memory.
  queued -= n;
  trail -= n;
  for (long left = n; left > 0;) {
    PEntry run = runs.Front();
    run.count = std::min(left, run.count);
    takenRuns.push_back(run);
    CountDownOldestRun(run.count);
    left -= run.count;
  }
  return n;
}

void suts_StgROTransfer::ReadRecordAt(unsigned long fileNumber, long recordIndex, suts_StgEntry& entry) {
  for (;;) {
    unsigned long file;
    long index;
    SUTL_ASSERT(NextRecord(entry, file, index, kKeepRecord), "ERROR, recovery read failed!\n");
    if (file == fileNumber && index == recordIndex) return;
    SUTL_ASSERT(file < fileNumber || (file == fileNumber && index < recordIndex), "ERROR, recovery read failed!\n");
    // A record passed by counting earlier, read only now.
    FreeStorage(entry.key, entry.value);
  }
}

void suts_StgROTransfer::ReadTaken(QEntry* out, long n) {
  long k = 0;
  for (const PEntry& run : takenRuns) {
    for (long i = 0; i < run.count; ++i, ++k) {
      SUTL_ASSERT(k < n, "ERROR, transfer queue: more records taken from disk than read.");
      suts_StgEntry entry;
      ReadRecordAt(run.fileNumber, run.nextIndex + i, entry);
      out[k] = QEntry{run.ref, entry.time, entry.key, entry.value};
    }
  }
  SUTL_ASSERT(k == n, "ERROR, transfer queue: fewer records taken from disk than read.");
  takenRuns.clear();
  suts_stgMetrics.organizer.recordsReadBack.Add(static_cast<uint64_t>(n));
}

void suts_StgROTransfer::CheckInvariants() const {
  long runTotal = 0;
  bool countsAbove0 = true;
  bool filesIncrease = true;
  const PEntry* previous = nullptr;
  runs.ForEach([&](const PEntry& run) {
    runTotal += run.count;
    if (run.count <= 0 || run.nextIndex < 0) countsAbove0 = false;
    if (previous != nullptr && run.fileNumber <= previous->fileNumber) filesIncrease = false;
    previous = &run;
  });
  SUTL_ASSERT(queued >= 0 && trail >= queued && trail == runTotal && countsAbove0,
              "ERROR, transfer queue invariant 1 broken: trail, queued and the run counts disagree.");
  SUTL_ASSERT(memoryHead >= 0 && memoryHead < memoryLimit,
              "ERROR, transfer queue invariant 2 broken: the memory queue's head is outside its ring.");
  SUTL_ASSERT(memoryCount == std::min(queued, memoryLimit),
              "ERROR, transfer queue invariant 2 broken: the memory queue's size is not min(queued, limit).");
  SUTL_ASSERT(queued > memoryLimit || trail <= memoryLimit,
              "ERROR, transfer queue invariant 3 broken: the trail is longer than the memory limit.");
  SUTL_ASSERT(queued <= memoryLimit || trail == queued,
              "ERROR, transfer queue invariant 4 broken: the trail is longer than the waiting records.");
  SUTL_ASSERT(filesIncrease, "ERROR, transfer queue invariant 5 broken: the runs' file numbers do not increase.");

  // The entries in memory are the newest trail records: entry k is trail record
  // trail - memoryCount + k, and carries the reference of the run that holds it.
  std::vector<const suts_StgRecoveryFile*> memoryRefs;
  for (long k = 0; k < memoryCount; ++k) memoryRefs.push_back(memoryRing[(memoryHead + k) % memoryLimit].ref);
  const long firstInMemory = trail - memoryCount;
  long position = 0;
  bool refsMatch = true;
  runs.ForEach([&](const PEntry& run) {
    for (long p = std::max(position, firstInMemory); p < position + run.count; ++p) {
      if (memoryRefs[static_cast<size_t>(p - firstInMemory)] != run.ref) refsMatch = false;
    }
    position += run.count;
  });
  SUTL_ASSERT(refsMatch, "ERROR, transfer queue invariant 2 broken: an entry in memory has another run's reference.");

  if (playbackEnded || runs.numEntries == 0) return;
  const PEntry& oldest = runs.Front();
  SUTL_ASSERT(
      playbackFile < oldest.fileNumber || (playbackFile == oldest.fileNumber && playbackIndex <= oldest.nextIndex),
      "ERROR, transfer queue invariant 6 broken: the playback is past the oldest trail record.");
}
