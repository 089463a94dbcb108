// The organizer's life cycle: construction (key file, old keys, window, thread start last), the ship
// hand-off to the shipper thread, the orderly termination and the teardown of the staging store.
#include "uts_stgorganizer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "utl_assert.h"
#include "utl_file.h"
#include "utl_log.h"
#include "utl_thread.h"
#include "uts_recoveryformat.h"
#include "uts_stgmetrics.h"
#include "uts_stgrecovery.h"
#include "uts_stgshipper.h"
#include "uts_stgwindow.h"

namespace {}  // namespace

suts_StgOrganizer::suts_StgOrganizer(suts_StgRecovery& recoveryWriter, suts_StgShipper& shipperThread,
                                     const suts_tsspec& recordSpec, long windowMicros, const char* recoveryPath,
                                     const char* recoverFromPath, long syncIntervalMillis)
    : recovery(recoveryWriter),
      shipper(shipperThread),
      spec(recordSpec),
      handOff(recordSpec, recoveryPath),
      keyFileSync(syncIntervalMillis, suts_stgMetrics.organizer.keyFileSyncs) {
  keyFilePath = suts_StgKeyFilePath(recoveryPath);
  keyFile = sutl_CreateExclusiveOrAbort(keyFilePath.c_str(), kRecoveryDirFileMode);
  if (recoverFromPath != nullptr) {
    ReadKeyFile(recordSpec, recoverFromPath, keyFile);
    keyFileSync.Wrote();
    keyFileSync.SyncNow(keyFile, kKeyFileSyncName, keyFilePath.c_str());
  }
  suts_StgWindow window = suts_StgSetUpWindow(windowMicros);
  timeBase = window.timeBase;
  bucketWidth = window.bucketWidth;
  currentBucket.store(window.currentBucket);
  suts_stgMetrics.organizer.currentBucket.Set(static_cast<int64_t>(window.currentBucket));
  advanceCount = 0;
  keysSent.MakeEnd();
  state = kOrganizerBuilt;
}

bool suts_StgOrganizer::Start() {
  if (!sutl_StartThread("organizer", thread, suts_RunOrganizer, this)) return false;
  state = kOrganizerRunning;
  return true;
}

suts_StgOrganizer::~suts_StgOrganizer() {
  // Checked before anything goes: without Terminate the organizer thread may still be using it.
  SUTL_ASSERT(state == kOrganizerTerminated || state == kOrganizerBuilt,
              " ERROR, Organizer destruction without termination!");
  suts_StgFreeKeyIndex(keyIndex);
  close(keyFile);
  // The members go in reverse order: handOff with the transfer queue, then keyRefs (whose keys were freed with the
  // tree's), then the now empty keyIndex.
}

void suts_StgOrganizer::Ship(suts_StgShipKind kind) {
  shipper.WaitIdle();
  suts_StgShipBounds bounds =
      suts_StgShipRequestBounds({timeBase, bucketWidth, currentBucket.load(std::memory_order_relaxed)}, kind);
  shipper.Request(&orgLock, &keyRefs, &keysSent, bounds.timeBound, bounds.bucket);
  if (kind == kShipFinal) {
    shipper.WaitIdle();
    shipper.Stop();
  }
}

void suts_StgOrganizer::Terminate() {
  {
    sutl_MutexLock hold(handOff.orgMutex);
    handOff.transfer.AddTermination();
    state = kOrganizerTerminating;
    sutl_Log(sutl_LogLevel::kInfo, "TMain", "TMain: TQ termination %ld\n",
             static_cast<long>(handOff.transfer.Queued()));
  }
  pthread_join(thread, nullptr);
  sutl_Log(sutl_LogLevel::kInfo, "TMain", "TMain Gathered TOrg\n");
  state = kOrganizerTerminated;
}

void suts_StgOrganizer::ReadKeyFile(const suts_tsspec& keySpec, const char* oldDir, int fd) {
  // No other thread runs yet; the hold only keeps the lock rule of keyRefs the same everywhere.
  sutl_WriteLock hold(orgLock);
  suts_StgLoadKeyFile(keySpec, oldDir, fd, keyIndex, keyRefs);
}

void suts_StgOrganizer::AdvanceBuckets(uint64_t newBucket) {
  suts_StgAdvanceBuckets(keyIndex, currentBucket, newBucket);
  suts_stgMetrics.organizer.currentBucket.Set(static_cast<int64_t>(newBucket));
}
