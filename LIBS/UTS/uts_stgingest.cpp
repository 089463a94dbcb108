// The ingest path: log, hold, hand off in batches. The records' order is the order they were taken in,
// on disk and in the transfer queue alike.
#include "uts_stgingest.h"

#include <assert.h>

suts_StgIngest::suts_StgIngest(suts_StgRecovery& recoveryWriter, suts_StgHandOff& organizerHandOff,
                               suts_StgCounter& handedOffCounter)
    : recovery(recoveryWriter),
      handOff(organizerHandOff),
      handedOff(handedOffCounter),
      held(new suts_StgROTransfer::Logged[kIngestBatch]),
      heldCount(0) {}

suts_StgIngest::~suts_StgIngest() {
  for (long i = 0; i < heldCount; ++i) {
    held[i].key.Free();
    held[i].value.Free();
  }
  delete[] held;
}

void suts_StgIngest::Take(long time, sutl_RawBytefield key, sutl_RawBytefield value) {
  assert(!suts_StgROTransfer::IsTerminationTime(time));
  suts_StgRecoveryFile& file = *recovery.LogRecord(time, key, value);
  held[heldCount++] = suts_StgROTransfer::JustLogged(file, time, key, value);
  if (heldCount == kIngestBatch) Flush();
}

void suts_StgIngest::Flush() {
  if (heldCount == 0) return;
  handOff.EnqueueBatch(held, heldCount);
  handedOff.Add(static_cast<uint64_t>(heldCount));
  heldCount = 0;
}
