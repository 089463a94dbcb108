// The organizer's life cycle: construction (key file, old keys, window, thread start last), the ship
// hand-off to the shipper thread, the orderly termination and the teardown of the staging store.
#include "uts_stgorganizer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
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

// The invariant checker runs in debug builds and in the sanitizer builds, which, like the release
// build, are built with NDEBUG.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SUTS_ORGANIZER_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SUTS_ORGANIZER_CHECKS 1
#endif
#endif
#ifndef SUTS_ORGANIZER_CHECKS
#define SUTS_ORGANIZER_CHECKS 0
#endif

suts_StgOrganizer::suts_StgOrganizer(suts_StgRecovery& recoveryWriter, suts_StgShipper& shipperThread,
                                     const suts_tsspec& recordSpec, long windowMicros, const char* recoveryPath,
                                     const char* recoverFromPath, long syncIntervalMillis)
    : recovery(recoveryWriter),
      shipper(shipperThread),
      spec(recordSpec),
      geometry(windowMicros),
      currentBucket(geometry.FirstBucket()),
      state(kOrganizerBuilt),
      handOff(recordSpec, recoveryPath),
      advanceCount(0),
      recordsTaken(0),
      recordsPlaced(0),
      keyFileSync(syncIntervalMillis, suts_stgMetrics.organizer.keyFileSyncs) {
  keyFilePath = suts_StgKeyFilePath(recoveryPath);
  keyFile = sutl_CreateExclusiveOrAbort(keyFilePath.c_str(), kRecoveryDirFileMode);
  if (recoverFromPath != nullptr) {
    ReadKeyFile(recordSpec, recoverFromPath, keyFile);
    keyFileSync.Wrote();
    keyFileSync.SyncNow(keyFile, kKeyFileSyncName, keyFilePath.c_str());
  }
  suts_stgMetrics.organizer.currentBucket.Set(static_cast<int64_t>(geometry.FirstBucket()));
  keysSent.MakeEnd();
}

bool suts_StgOrganizer::Start() {
  if (!sutl_StartThread("organizer", thread, sutl_RunMember<suts_StgOrganizer, &suts_StgOrganizer::Loop>, this)) {
    return false;
  }
  state.store(kOrganizerRunning, std::memory_order_release);
  return true;
}

suts_StgOrganizer::~suts_StgOrganizer() {
  // Checked before anything goes: without Terminate the organizer thread may still be using it.
  SUTL_ASSERT(State() == kOrganizerTerminated || State() == kOrganizerBuilt,
              " ERROR, Organizer destruction without termination!");
  suts_StgFreeKeyIndex(keyIndex, keyRefs);
  close(keyFile);
  // The members go in reverse order: handOff with the transfer queue, the occupancy with the arenas, then the now
  // empty keyRefs and keyIndex, whose slab holds every filed key.
}

void suts_StgOrganizer::Ship(suts_StgShipKind kind) {
  SUTL_ASSERT(keyRecords.Empty(), " ERROR, ship request with key records not yet in the key file!\n");
  shipper.WaitIdle();
  // The last pass let go of the segments it shipped: their arenas can go before the next pass starts.
  occupancy.ReleaseShipped();
  const uint64_t current = currentBucket.load(std::memory_order_relaxed);
  suts_StgShipBounds bounds = geometry.ShipBounds(current, kind);
  occupancy.ShipSets(geometry, current, bounds, shipOrdinals);
  if (SUTS_ORGANIZER_CHECKS) checkedShipOrdinals = shipOrdinals;
  shipper.Request(&orgLock, &keyRefs, &keysSent, &shipOrdinals, bounds.timeBound, bounds.bucket);
  if (kind == kShipFinal) {
    shipper.WaitIdle();
    shipper.Stop();
  }
}

void suts_StgOrganizer::Terminate() {
  const long queued = handOff.EnqueueTermination();
  state.store(kOrganizerTerminating, std::memory_order_release);
  sutl_Log(sutl_LogLevel::kInfo, "TMain", "TMain: TQ termination %ld\n", queued);
  pthread_join(thread, nullptr);
  sutl_Log(sutl_LogLevel::kInfo, "TMain", "TMain Gathered TOrg\n");
  state.store(kOrganizerTerminated, std::memory_order_release);
}

void suts_StgOrganizer::ReadKeyFile(const suts_tsspec& keySpec, const char* oldDir, int fd) {
  // No other thread runs yet; the hold only keeps the lock rule of keyRefs the same everywhere.
  sutl_WriteLock hold(orgLock);
  suts_StgLoadKeyFile(keySpec, oldDir, fd, keyIndex, keyRefs);
  // Every key of the index is in the lookup (invariant 7), so that a key the lookup misses is new.
  for (sutl_list_base_iter it = keyRefs.First(); !it.AtEnd(); it.Forward()) {
    keyLookup.Remember(suts_StgKeyRefList::ValueOf(it).node);
  }
}

void suts_StgOrganizer::AdvanceBuckets(uint64_t newBucket) {
  suts_StgAdvanceBuckets(occupancy, currentBucket, newBucket);
  suts_stgMetrics.organizer.currentBucket.Set(static_cast<int64_t>(newBucket));
  CheckInvariants(kInsideBatch);
}

void suts_StgOrganizer::CheckInvariants(CheckPoint point) {
#if SUTS_ORGANIZER_CHECKS
  const uint64_t current = currentBucket.load(std::memory_order_relaxed);
  SUTL_ASSERT(current >= geometry.FirstBucket(),
              "ERROR, organizer invariant 1 broken: the window is before its start.");
  bool entriesInPlace = true;
  long nodes = 0;
  for (suts_StgKeyNode* node = keyIndex.First(); node != nullptr; node = keyIndex.Next(node)) {
    ++nodes;
    suts_StgBucketSet& set = *node->value;
    sutl_ReadLock hold(suts_StgSetLock(set));
    for (uint64_t k = suts_StgWindowGeometry::OldestOpen(current); k <= current; ++k) {
      const uintptr_t head = set.buckets[suts_StgWindowGeometry::ElementOf(k)].head.load(std::memory_order_relaxed);
      for (suts_StgBucketWalk walk(head); !walk.AtEnd(); walk.Next()) {
        if (geometry.BucketOf(walk.Entry().time) > k) entriesInPlace = false;
      }
    }
  }
  SUTL_ASSERT(entriesInPlace, "ERROR, organizer invariant 2 broken: an entry lies in a bucket before its own.");
  // The key lookup changes only in the batches' Remembers, all before this point.
  keyLookup.CheckInvariants(keyIndex);
  SUTL_ASSERT(keyLookup.Size() == static_cast<size_t>(nodes),
              "ERROR, organizer invariant 7 broken: a key of the key index is not in the key lookup.");
  SUTL_ASSERT(point == kInsideBatch || recordsPlaced == recordsTaken,
              "ERROR, organizer invariant 3 broken: the records placed are not the records taken.");
  handOff.CheckInvariants();
  // Before orgLock is taken: the check takes the sets' locks, which are never taken under orgLock.
  occupancy.CheckInvariants(keyIndex, checkedShipOrdinals);
  sutl_ReadLock hold(orgLock);
  long refs = 0;
  bool refsMatch = true;
  for (sutl_list_base_iter it = keyRefs.First(); !it.AtEnd(); it.Forward()) {
    const suts_StgKeyReference& ref = suts_StgKeyRefList::ValueOf(it);
    if (ref.node == nullptr || ref.key.length != ref.node->key.length ||
        memcmp(ref.key.Data(), ref.node->key.Data(), static_cast<size_t>(ref.key.length)) != 0 ||
        ref.node->value->ordinal != static_cast<uint32_t>(refs)) {
      refsMatch = false;
    }
    ++refs;
  }
  SUTL_ASSERT(refsMatch && refs == nodes, "ERROR, organizer invariant 5 broken: keyRefs and keyIndex disagree.");
#else
  (void)point;
#endif
}
