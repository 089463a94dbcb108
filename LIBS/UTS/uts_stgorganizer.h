// The organizer: the transfer queue, the staging store, the key file and the organizer thread. After
// Terminate every record added before it has been placed once and handed to the shipper once.
#pragma once

#include <pthread.h>

#include <stdint.h>
#include <string>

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

// Values of suts_StgOrganizer::state.
// How a failed sync of the key file names it.
constexpr char kKeyFileSyncName[] = "the key file";

constexpr int32_t kOrganizerBuilt = 0;  // constructed; the thread has not started
constexpr int32_t kOrganizerRunning = 1;
constexpr int32_t kOrganizerTerminating = 2;
constexpr int32_t kOrganizerTerminated = 3;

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

  // Hands a ship request to the shipper once its previous pass is done; the final request covers every
  // open bucket, waits for its pass and stops the shipper. Organizer thread only, holding no lock.
  void Ship(suts_StgShipKind kind);
  // Queues the termination entry and joins the organizer thread, which places everything queued before
  // it and makes the final ship. Main thread, once.
  void Terminate();
  // Loads oldDir's key file into keyIndex and keyRefs and copies it into fd. Constructor only.
  void ReadKeyFile(const suts_tsspec& spec, const char* oldDir, int fd);
  // Retires, in every set, the buckets that fall out of newBucket - 4 ... newBucket, writes the
  // statistics lines and then moves currentBucket. Organizer thread only, holding no lock;
  // requires newBucket > currentBucket.
  void AdvanceBuckets(uint64_t newBucket);

  suts_StgRecovery& recovery;
  suts_StgShipper& shipper;
  const suts_tsspec& spec;
  sutl_RwLock orgLock;          // guards keyIndex and keyRefs against the shipper and query thread
  suts_StgKeyIndex keyIndex;    // written by the organizer thread under orgLock (write); the
                                // organizer thread reads it without the lock (only writer)
  suts_StgKeyLookup keyLookup;  // organizer thread only, without a lock: keyIndex's nodes by key hash
  suts_StgKeyRefList keyRefs SUTL_GUARDED_BY(orgLock);  // as keyIndex; first-seen order, nothing ever removed
  sutl_list_base_iter keysSent;                         // last key announced; moved by the shipper thread only, under
                                 // orgLock (read); parked at the end until the first announcement
  uint64_t timeBase;                    // always 0; set before the thread starts, then constant
  uint64_t bucketWidth;                 // W / 4 microseconds; set before the thread starts, then constant
  std::atomic<uint64_t> currentBucket;  // newest bucket; written by the organizer thread only, after every
                                        // set was retired; read without a lock by the query thread
  int32_t state;                        // kOrganizerRunning ... kOrganizerTerminated; main thread only;
                                        // set to kOrganizerTerminating under orgMutex
  pthread_t thread;                     // the organizer thread; joined by Terminate
  suts_StgHandOff handOff;              // the transfer queue and orgMutex, which guards it
  uint64_t advanceCount;                // buckets advanced since the last ship request; organizer thread
  std::string keyFilePath;              // keyFile's path, for the messages of a failed write; constant
  int keyFile;                          // this run's key file, open for writing; organizer thread after
                                        // the constructor, under orgLock (write)
  suts_StgSyncPolicy keyFileSync;       // when keyFile is synced; as keyFile, but synced without orgLock
};

// The organizer thread's body; the argument is the suts_StgOrganizer. Returns null after the final ship.
void* suts_RunOrganizer(void* organizer);
