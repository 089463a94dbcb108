// The hand-off from the main thread to the organizer thread: the transfer queue together with the
// mutex that guards it, both private, so that no entry moves without the mutex. Every record goes in
// through Enqueue, which holds the mutex for exactly one Add, or EnqueueBatch, which holds it once for a
// batch (a frame's records); the organizer thread takes records out with WaitAndDrain, which holds the
// same mutex, and reads records back from the recovery files after releasing it.
#pragma once

#include "utl_bytefield.h"
#include "utl_lock.h"
#include "uts_stgmetrics.h"
#include "uts_stgorgthread.h"
#include "uts_stgrotransfer.h"

struct suts_tsspec;

class suts_StgHandOff {
 public:
  // See suts_StgROTransfer: the recovery writer's first file must already exist in recoveryDir, and
  // memoryLimit records must cover the writer's block buffer.
  suts_StgHandOff(const suts_tsspec& spec, const char* recoveryDir, long memoryLimit = kStagerTransferMemoryLimit)
      : transfer(spec, recoveryDir, memoryLimit) {}
  suts_StgHandOff(const suts_StgHandOff&) = delete;
  suts_StgHandOff& operator=(const suts_StgHandOff&) = delete;

  // Main thread: queues one record just logged into file; takes over the key and value storage.
  // Requires: time is not negative (suts_StgROTransfer::IsTerminationTime is false).
  void Enqueue(suts_StgRecoveryFile& file, long time, sutl_RawBytefield key, sutl_RawBytefield value)
      SUTL_EXCLUDES(orgMutex) {
    sutl_MutexLock hold(orgMutex);
    transfer.Add(file, time, key, value);
    suts_stgMetrics.transfer.recordsQueued.Add();
  }
  // Main thread: queues n records, logged in this order, under one hold of the mutex; takes over their
  // key and value storage. Requires: no time is negative.
  void EnqueueBatch(const suts_StgROTransfer::Logged* records, long n) SUTL_EXCLUDES(orgMutex) {
    sutl_MutexLock hold(orgMutex);
    transfer.AddBatch(records, n);
    suts_stgMetrics.transfer.recordsQueued.Add(static_cast<uint64_t>(n));
  }
  // Records waiting, the termination entry included.
  long Queued() SUTL_EXCLUDES(orgMutex) {
    sutl_MutexLock hold(orgMutex);
    return transfer.Queued();
  }
  // Main thread, once: queues the termination entry, after which nothing is queued. Returns the entries
  // waiting with it, the termination entry included.
  long EnqueueTermination() SUTL_EXCLUDES(orgMutex) {
    sutl_MutexLock hold(orgMutex);
    transfer.AddTermination();
    return transfer.Queued();
  }
  // Organizer thread: sleeps until entries are queued, then takes them into batch, oldest first. When
  // the oldest are only in the recovery files, takes at most kDrainLimit of those and reads them after
  // releasing orgMutex, so that the receiver goes on queueing meanwhile; else takes from memory as
  // suts_StgDrainTransfer does (at most kDrainLimit, up to the termination entry).
  suts_StgDrain WaitAndDrain(suts_StgROTransfer::QEntry* batch) SUTL_EXCLUDES(orgMutex) {
    long fromDisk;
    {
      sutl_MutexLock hold(orgMutex);
      transfer.WaitForRecords(orgMutex);
      fromDisk = transfer.TakeFromDisk(kDrainLimit);
      if (fromDisk == 0) return suts_StgDrainTransfer(transfer, batch);
    }
    ReadTakenRecords(batch, fromDisk);
    return suts_StgDrain{fromDisk, kDrainGoesOn};
  }
  // As WaitAndDrain, but takes only what is queued already (perhaps nothing).
  suts_StgDrain Drain(suts_StgROTransfer::QEntry* batch) SUTL_EXCLUDES(orgMutex) {
    long fromDisk;
    {
      sutl_MutexLock hold(orgMutex);
      fromDisk = transfer.TakeFromDisk(kDrainLimit);
      if (fromDisk == 0) return suts_StgDrainTransfer(transfer, batch);
    }
    ReadTakenRecords(batch, fromDisk);
    return suts_StgDrain{fromDisk, kDrainGoesOn};
  }
  // Checks the transfer queue's invariants (an internal error when one is broken).
  void CheckInvariants() SUTL_EXCLUDES(orgMutex) {
    sutl_MutexLock hold(orgMutex);
    transfer.CheckInvariants();
  }

 private:
  // Organizer thread, without orgMutex, right after TakeFromDisk took n records under it: reads them
  // into batch. The analysis cannot see the rule that makes this safe (suts_StgROTransfer::ReadTaken:
  // only the organizer thread touches the playback and the taken runs until then), so it is off here.
  void ReadTakenRecords(suts_StgROTransfer::QEntry* batch, long n) SUTL_NO_THREAD_SAFETY_ANALYSIS {
    transfer.ReadTaken(batch, n);
  }

  sutl_Mutex orgMutex;  // held around each operation above; never while taking another lock
  suts_StgROTransfer transfer SUTL_GUARDED_BY(orgMutex);
};
