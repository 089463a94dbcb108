// The organizer: the transfer queue, the staging store, the key file and the organizer thread. After
// Terminate every record added before it has been placed once and handed to the shipper once.
#pragma once

#include <pthread.h>

#include <stdint.h>
#include <string>
#include <vector>

#include <atomic>

#include "utl_listbase.h"
#include "uts_stgbucket.h"
#include "uts_stghandoff.h"
#include "uts_stgkeyfile.h"
#include "uts_stgkeylookup.h"
#include "uts_stgsync.h"
#include "uts_stgwindow.h"
#include "uts_tsspec.h"

class suts_StgRecovery;
class suts_StgShipper;

// How a failed sync of the key file names it.
constexpr char kKeyFileSyncName[] = "the key file";

// Values of suts_StgOrganizer::State().
constexpr int32_t kOrganizerBuilt = 0;  // constructed; the thread has not started
constexpr int32_t kOrganizerRunning = 1;
constexpr int32_t kOrganizerTerminating = 2;
constexpr int32_t kOrganizerTerminated = 3;

// Invariants of the staging store, checked in debug and sanitizer builds (CheckInvariants) after every
// batch placed and every advance of the window:
//   1. currentBucket >= geometry.FirstBucket().
//   2. Every entry of a set's open buckets lies in the bucket that holds it or in a finished one (a late
//      record, placed in the oldest open bucket): its BucketOf is at most the holding bucket's, so
//      nothing is newer than currentBucket.
//   3. Every record taken from the transfer queue has been placed once: recordsPlaced == recordsTaken
//      between batches.
//   4. The transfer queue's invariants (uts_stgrotransfer.h) hold.
//   5. keyRefs holds one reference per node of keyIndex, each with its node's key bytes; the set of the
//      i-th reference (from 0) has ordinal i.
//   6. The occupancy's invariants (uts_stgwindow.h) hold, with shipOrdinals those of the last request.
//   7. The key lookup holds every node of keyIndex (and its own invariants hold), so that a key it does
//      not hold is a new key, filed without a search of keyIndex.
class suts_StgOrganizer {
 public:
  // Builds the transfer queue on recoveryPath, creates recoveryPath's key file (abort when it cannot be
  // created, e.g. because it exists), loads recoverFromPath's key file when that is not null, sets up the
  // window of windowMicros (a multiple of 100, above 0). Main thread; Start starts the thread.
  // With a sync interval the key file is synced after the old keys are copied, at most that often while
  // it holds new keys not yet synced, and before the final ship.
  suts_StgOrganizer(suts_StgRecovery& recovery, suts_StgShipper& shipper, const suts_tsspec& spec, long windowMicros,
                    const char* recoveryPath, const char* recoverFromPath, long syncIntervalMillis = kNoSyncInterval);
  // Starts the organizer thread; false when it cannot start (reported). Main thread, once.
  [[nodiscard]] bool Start();
  // Requires: Terminate has returned, or Start was never called or failed; otherwise the internal error
  // " ERROR, Organizer destruction without termination!". Frees every staged value, chunk and set.
  ~suts_StgOrganizer();

  suts_StgOrganizer(const suts_StgOrganizer&) = delete;
  suts_StgOrganizer& operator=(const suts_StgOrganizer&) = delete;

  // Queues the termination entry and joins the organizer thread, which places everything queued before
  // it and makes the final ship. Main thread, once.
  void Terminate();

  // The hand-off by which the ingest path queues records. Main thread.
  suts_StgHandOff& HandOff() { return handOff; }
  // kOrganizerBuilt ... kOrganizerTerminated. Any thread; kOrganizerTerminating is set once the
  // termination entry is queued.
  int32_t State() const { return state.load(std::memory_order_acquire); }

  // The read view of the staging store (the query thread, tests). keyIndex and keyRefs are read only
  // under Lock() held for reading; CurrentBucket() without a lock.
  sutl_RwLock& Lock() SUTL_RETURN_CAPABILITY(orgLock) { return orgLock; }
  const suts_StgKeyIndex& KeyIndex() const { return keyIndex; }
  // Read only (the list's readers are not const members).
  suts_StgKeyRefList& KeyRefs() SUTL_REQUIRES_SHARED(orgLock) { return keyRefs; }
  const std::atomic<uint64_t>& CurrentBucket() const { return currentBucket; }
  const suts_StgWindowGeometry& Geometry() const { return geometry; }

 private:
  // The organizer thread's body: sleeps until the transfer queue holds records, drains it in batches,
  // files and places them; returns after the final ship.
  void Loop();
  // Sets sets[j] to the set of batch entry j's key when the key is known; false for a new key.
  bool FindKnownKey(suts_StgROTransfer::QEntry* batch, long j, long n, suts_StgBucketSet** sets);
  // Pass 1 of a batch: every entry's set, filing new keys under one write hold of orgLock and writing
  // their key records to keyFile in one write before the hold ends.
  void FileKeys(suts_StgROTransfer::QEntry* batch, long n, suts_StgBucketSet** sets);
  // Pass 2 of a batch: advances the window where a record demands it, places every record and requests
  // a ship once the window moved on far enough.
  void PlaceRecords(suts_StgROTransfer::QEntry* batch, long n, suts_StgBucketSet** sets);
  // Hands a ship request to the shipper once its previous pass is done; the final request covers every
  // open bucket, waits for its pass and stops the shipper. Organizer thread only, holding no lock.
  void Ship(suts_StgShipKind kind);
  // Loads oldDir's key file into keyIndex and keyRefs and copies it into fd. Constructor only.
  void ReadKeyFile(const suts_tsspec& spec, const char* oldDir, int fd);
  // Retires, in every set, the buckets finished once newBucket is the newest, writes the statistics
  // lines and then moves currentBucket. Organizer thread only, holding no lock; requires
  // newBucket > currentBucket.
  void AdvanceBuckets(uint64_t newBucket);
  // Where CheckInvariants is called: invariant 3 holds only between batches.
  enum CheckPoint { kInsideBatch, kBetweenBatches };
  // Checks invariants 1-7 above (3 only between batches) in debug and sanitizer builds, nothing in release; the
  // first one broken is reported as an internal error naming it. Organizer thread, holding no lock.
  void CheckInvariants(CheckPoint point);

  suts_StgRecovery& recovery;
  suts_StgShipper& shipper;
  const suts_tsspec& spec;
  const suts_StgWindowGeometry geometry;  // set up by the constructor, then constant
  sutl_RwLock orgLock;                    // guards keyIndex and keyRefs against the shipper and query thread
  suts_StgKeyIndex keyIndex;              // written by the organizer thread under orgLock (write); the
                                          // organizer thread reads it without the lock (only writer)
  suts_StgKeyLookup keyLookup;            // organizer thread only, without a lock: keyIndex's nodes by key hash
                                          // (all of them, invariant 7)
  suts_StgKeyRefList keyRefs SUTL_GUARDED_BY(orgLock);  // as keyIndex; first-seen order, nothing ever removed
  sutl_list_base_iter keysSent;                         // last key announced; moved by the shipper thread only, under
                                 // orgLock (read); parked at the end until the first announcement
  std::atomic<uint64_t> currentBucket;  // newest bucket; written by the organizer thread only, after every
                                        // set was retired; read without a lock by the query thread
  std::atomic<int32_t> state;           // written by the main thread only; read by any thread
  pthread_t thread;                     // the organizer thread; joined by Terminate
  suts_StgHandOff handOff;              // the transfer queue and orgMutex, which guards it
  suts_StgOccupancy occupancy;          // which sets hold something; organizer thread only, without a lock
  // The ordinals of the sets the last ship request is to visit (suts_StgOccupancy::ShipSets). Filled by
  // the organizer thread in Ship while the shipper is idle; the shipper's from the request until its pass
  // is done.
  std::vector<uint32_t> shipOrdinals;
  // A copy of shipOrdinals taken before the request, for CheckInvariants while the pass has them (debug
  // and sanitizer builds only; empty otherwise). Organizer thread only.
  std::vector<uint32_t> checkedShipOrdinals;
  uint64_t advanceCount;           // buckets advanced since the last ship request; organizer thread
  uint64_t recordsTaken;           // records drained from the transfer queue; organizer thread
  uint64_t recordsPlaced;          // records placed in a set; organizer thread
  std::string keyFilePath;         // keyFile's path, for the messages of a failed write; constant
  int keyFile;                     // this run's key file, open for writing; organizer thread after
                                   // the constructor, under orgLock (write)
  suts_StgSyncPolicy keyFileSync;  // when keyFile is synced; as keyFile, but synced without orgLock
  // The key records of the batch being filed; organizer thread only, written out under orgLock (write).
  // The rule that keeps a crash recoverable: a key's record reaches keyFile before any record of that key
  // can be shipped (and so confirmed), so a restart from this directory announces every key again.
  // FileKeys therefore writes it out at the end of every batch it files, before the batch's records are
  // placed, and Ship checks that it is empty before it hands a request to the shipper.
  suts_StgKeyRecordBuffer keyRecords;
};
