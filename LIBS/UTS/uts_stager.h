// The stager object: the recovery writer, the shipper and the organizer, built in that order, and the
// replay of an earlier run's recovery directory. Built and torn down on the main thread.
#pragma once

#include "uts_stgorganizer.h"
#include "uts_stgrecovery.h"
#include "uts_stgshipper.h"
#include "uts_tsspec.h"

class suts_Stager {
 public:
  // Builds the components in member order and, when recoverFromPath is not null, replays the records
  // left in that directory through this run's recovery writer into the organizer.
  suts_Stager(const char* recoveryPath, const char* recoverFromPath, const suts_tsspec& spec, long windowMicros,
              const char* shipHost, unsigned short shipPort1, unsigned short shipPort2);
  // Requires: Terminate has been called. Destroys the organizer, then the recovery writer.
  ~suts_Stager() = default;

  suts_Stager(const suts_Stager&) = delete;
  suts_Stager& operator=(const suts_Stager&) = delete;

  // The orderly end: the organizer ships everything and ends its thread, the shipper is stopped (a stop
  // already done by the organizer's final ship does nothing), the recovery writer closes its last file.
  void Terminate();

  // Members in construction order. The spec is owned by main and outlives the stager.
  const suts_tsspec* spec;
  suts_StgRecovery recovery;
  suts_StgShipper shipper;
  suts_StgOrganizer organizer;

 private:
  void Replay(const char* recoverFromPath);
};
