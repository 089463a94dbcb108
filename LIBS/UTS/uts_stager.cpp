// The stager object: construction order, replay of an earlier run, and the shutdown sequence.
#include "uts_stager.h"

#include "utl_log.h"
#include "uts_stgingest.h"
#include "uts_stgmetrics.h"
#include "uts_stgplayback.h"
#include "uts_stgqueryanswer.h"
#include "uts_stgrotransfer.h"

suts_Stager::suts_Stager(const char* recoveryPath, const char* recoverFromPath, const suts_tsspec& recordSpec,
                         long windowMicros, suts_StgShipLink& link, sutl_StopNotice* linkLostNotice, bool shipAcks,
                         long syncIntervalMillis, suts_StgShipGroups groups)
    : spec(&recordSpec),
      recovery(recoveryPath, syncIntervalMillis, kRecoveryWriteBlockSize),
      shipper(recovery, recordSpec, link, linkLostNotice, shipAcks, groups),
      organizer(recovery, shipper, recordSpec, windowMicros, recoveryPath, recoverFromPath, syncIntervalMillis) {}

bool suts_Stager::Start() {
  if (!shipper.Start()) return false;
  if (organizer.Start()) return true;
  shipper.Stop();
  return false;
}

// Every replayed record is logged again in this run's directory and handed to the organizer exactly like
// a live record; the organizer and shipper threads already run, so replayed records may ship at once.
// Progress lines come at 1..10, then every 10 up to 100, every 100 up to 1000, and so on.
suts_Stager::ReplayResult suts_Stager::Replay(const char* recoverFromPath, const sutl_StopNotice& stop) {
  suts_StgRecoveryPlayback playback(*spec, recoverFromPath);
  suts_StgEntry entry;
  unsigned long replayed = 0;
  unsigned long step = 1;
  suts_StgIngest ingest(recovery, organizer.HandOff(), suts_stgMetrics.feed.recordsReplayed);
  while (!stop.IsRaised() && playback.QNext(entry) == 0) {
    if (suts_StgROTransfer::IsTerminationTime(entry.time)) {
      // A negative time is the organizer's termination entry; such a record cannot come from this
      // system's own log, so it is refused rather than allowed to stop the organizer.
      sutl_Log(sutl_LogLevel::kWarning, "TMain", "WARNING: Recovered record with negative time stamp %ld skipped\n",
               entry.time);
      entry.key.Free();
      entry.value.Free();
      continue;
    }
    ingest.Take(entry.time, entry.key, entry.value);
    ++replayed;
    if (replayed > 10 * step) step *= 10;
    // A progress line follows the hand-off of every record it counts.
    if (replayed % step == 0) {
      ingest.Flush();
      sutl_Log(sutl_LogLevel::kInfo, "TMain", " --- Recovered %lu records\n", replayed);
    }
  }
  ingest.Flush();
  return ReplayResult{replayed, playback.SkipReport()};
}

void suts_Stager::Terminate() {
  organizer.Terminate();
  shipper.Stop();
  recovery.Terminate();
}

suts_StgQuerySource suts_Stager::QuerySource() {
  return {&organizer.Lock(), &organizer.KeyIndex(), &organizer.CurrentBucket()};
}
