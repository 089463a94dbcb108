// The pieces of the organizer thread's loop that stand on their own: draining the transfer queue in
// bounded batches, and the absorption statistics with their growing report step.
#pragma once

#include <stdint.h>

#include "uts_stgresources.h"
#include "uts_stgrotransfer.h"

constexpr long kDrainLimit = 1000;  // entries taken per hold of orgMutex
constexpr long kBatchSlots = 1024;  // slots of the per-batch set array; a drain fills at most kDrainLimit

// How a drain of the transfer queue ended.
enum suts_StgDrainEnd {
  kDrainGoesOn,      // the queue ran empty or kDrainLimit records were taken; more may come
  kDrainTerminated,  // the termination entry was taken: nothing follows it
};
// What one drain took: the records put into the batch (the termination entry not counted) and how it ended.
struct suts_StgDrain {
  long records;
  suts_StgDrainEnd end;
};

// Takes queued entries into batch, oldest first, until the queue is empty, kDrainLimit were taken or
// the termination entry was taken (and freed). Requires: the hand-off's orgMutex is held.
suts_StgDrain suts_StgDrainTransfer(suts_StgROTransfer& transfer, suts_StgROTransfer::QEntry* batch);

// The organizer thread's counts of absorbed records and its statistics lines. Organizer thread only.
struct suts_StgAbsorbReport {
  uint64_t absorbed = 0;     // records taken since the thread started (the termination entry not counted)
  uint64_t sinceReport = 0;  // records taken since the last report
  uint64_t reportStep = 1;   // report threshold; grows tenfold at most once per Report call
  suts_StgUsageSample sample;

  // Takes the first usage sample.
  void Start() { sample.Take(); }
  // Counts the n records of one batch.
  void Count(long n) {
    absorbed += static_cast<uint64_t>(n);
    sinceReport += static_cast<uint64_t>(n);
  }
  // Once per pass of the loop: when sinceReport reached reportStep, writes
  // "TOrg: Total recs absorbed %lu delta %lu  " with the resource usage since the last sample as one
  // line, and starts a new sample; then grows reportStep tenfold when ten steps lie below absorbed.
  void Report();
};
