// The stager object: the recovery writer, the shipper and the organizer, built in that order, and the
// replay of an earlier run's recovery directory. Built and torn down on the main thread.
#pragma once

#include <string>

#include "utl_stopnotice.h"
#include "uts_stghandoff.h"
#include "uts_stgorganizer.h"
#include "uts_stgrecovery.h"
#include "uts_stgshiplink.h"
#include "uts_stgshipper.h"
#include "uts_tsspec.h"

struct suts_StgQuerySource;

class suts_Stager {
 public:
  // Builds the components in member order: the recovery writer opens F1 in recoveryPath, the shipper
  // takes over the connected link (and raises linkLostNotice, when not null, once the link is lost),
  // the organizer creates the key file and loads recoverFromPath's key file when that is not null.
  // shipAcks: records are confirmed when the ship host acknowledges their pass. syncIntervalMillis is the
  // sync interval of the recovery files and the key file (kNoSyncInterval: never synced). groups: which
  // keys get a key group in a records message.
  suts_Stager(const char* recoveryPath, const char* recoverFromPath, const suts_tsspec& spec, long windowMicros,
              suts_StgShipLink& link, sutl_StopNotice* linkLostNotice, bool shipAcks = false,
              long syncIntervalMillis = kNoSyncInterval, suts_StgShipGroups groups = suts_StgShipGroups::kEveryKey);
  // Starts the shipper's threads, then the organizer thread; false, with none of them running, when one
  // cannot start (reported). Main thread, once, before Replay.
  [[nodiscard]] bool Start();
  // Requires: Terminate has been called, or Start failed. Destroys the organizer, then the recovery writer.
  ~suts_Stager() = default;

  suts_Stager(const suts_Stager&) = delete;
  suts_Stager& operator=(const suts_Stager&) = delete;

  // What a replay did.
  struct ReplayResult {
    unsigned long replayed;  // records replayed
    // What the playback passed over, for the end of the replay's summary line: "" when nothing, else
    // ", N bytes skipped (F3 from offset 120, F4 a directory)".
    std::string skipReport;
  };
  // Replays the records left in recoverFromPath through this run's recovery writer into the organizer,
  // until the directory ends or, after the record in hand, stop is raised; the directory is only read.
  // Main thread, before the receiver runs.
  ReplayResult Replay(const char* recoverFromPath, const sutl_StopNotice& stop);

  // The orderly end: the organizer ships everything and ends its thread, the shipper is stopped (a stop
  // already done by the organizer's final ship does nothing), the recovery writer closes its last file.
  void Terminate();

  // The recovery writer: the ingest path logs each record through it before the hand-off. Main thread.
  suts_StgRecovery& Recovery() { return recovery; }
  // The hand-off by which the ingest path queues logged records for the organizer. Main thread.
  suts_StgHandOff& HandOff() { return organizer.HandOff(); }
  // Whether the shipper has lost the ship link. Any thread.
  bool LinkLost() const { return shipper.LinkLost(); }
  // The read view of the organizer's staging store that queries use; valid while the stager lives.
  suts_StgQuerySource QuerySource();

 private:
  // Members in construction order. The spec is owned by main and outlives the stager.
  const suts_tsspec* spec;
  suts_StgRecovery recovery;
  suts_StgShipper shipper;
  suts_StgOrganizer organizer;
};
