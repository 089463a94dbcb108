// The ingest path: the one sequence by which a translated record enters the stager, whether it comes
// from the feed (the receiver) or from an earlier run (the replay). Each record is logged to the
// recovery files first and then handed to the organizer, in the order taken; the hand-off goes in
// batches of at most kIngestBatch records under one hold of the hand-off's mutex.
#pragma once

#include "utl_bytefield.h"
#include "uts_stghandoff.h"
#include "uts_stgmetrics.h"
#include "uts_stgrecovery.h"
#include "uts_stgrotransfer.h"

// Records logged and held for one hand-off at most: as many as the transfer queue keeps in memory, so
// that a batch never pushes a record it brings out to the recovery files before the organizer could take
// it from memory, and the organizer, woken once per batch, is not woken more often than it needs.
constexpr long kIngestBatch = kTransferMemoryLimit;

// Main thread only; every member is that thread's. Records logged and not yet handed off are held
// until the batch is full or Flush is called.
class suts_StgIngest {
 public:
  // handedOff counts the records as they are handed off. recovery, handOff and handedOff outlive the
  // ingest path.
  suts_StgIngest(suts_StgRecovery& recovery, suts_StgHandOff& handOff, suts_StgCounter& handedOff);
  // Frees the storage of records still held (logged, never handed off).
  ~suts_StgIngest();
  suts_StgIngest(const suts_StgIngest&) = delete;
  suts_StgIngest& operator=(const suts_StgIngest&) = delete;

  // Logs the record and holds it for the hand-off, which follows at once when kIngestBatch records are
  // held. Takes over the heap storage of key and value. Requires: time is not negative
  // (suts_StgROTransfer::IsTerminationTime is false): the caller refuses such a record with its message.
  void Take(long time, sutl_RawBytefield key, sutl_RawBytefield value);
  // Hands every held record to the organizer, in order, under one hold of the hand-off's mutex.
  void Flush();
  // Records logged and not yet handed off; below kIngestBatch between calls.
  long Held() const { return heldCount; }

 private:
  suts_StgRecovery& recovery;
  suts_StgHandOff& handOff;
  suts_StgCounter& handedOff;
  // Slots 0 .. heldCount-1, oldest first. Invariant: 0 <= heldCount < kIngestBatch between calls.
  suts_StgROTransfer::Logged* held;
  long heldCount;
};
