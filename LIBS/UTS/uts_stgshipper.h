// The shipper: two connections to the ship host and the thread that runs one ship pass per request; a
// record is confirmed to the recovery writer only once the message carrying it has been sent.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include "utl_listbase.h"
#include "utl_lock.h"
#include "uts_stgkeyfile.h"
#include "uts_stgrecovery.h"
#include "uts_tsspec.h"

// Values of shipState. A request may be written only in kShipIdle or kShipDone; the thread looks at the
// state only between passes.
constexpr int32_t kShipIdle = 0;       // constructed, no pass yet
constexpr int32_t kShipRequested = 1;  // request fields valid; a pass runs
constexpr int32_t kShipDone = 2;       // last pass finished; the request fields may be rewritten
constexpr int32_t kShipStop = 3;       // the thread must end (or has ended)

class suts_StgShipper {
 public:
  // Opens and connects both ship sockets (TCP_NODELAY) and starts the shipper thread, which starts
  // whatever failed before; every failure is reported on standard error and nothing is retried.
  suts_StgShipper(suts_StgRecovery& recovery, const suts_tsspec& spec, const char* shipHost,
                  unsigned short shipPort1, unsigned short shipPort2);
  // No destructor work: the mutex and condition variable are not destroyed. Requires: Stop() was called.
  ~suts_StgShipper() = default;
  suts_StgShipper(const suts_StgShipper&) = delete;
  suts_StgShipper& operator=(const suts_StgShipper&) = delete;

  // Waits under shipMutex until the shipper is idle (kShipIdle or kShipDone).
  // Requires: the shipper has not been stopped.
  void WaitIdle();
  // Writes the request fields and hands the pass to the shipper thread (kShipRequested + signal).
  // The pass visits bucket elements bucket .. bucket - 4 (none when bucket < 5) and stops at the first
  // one whose newest entry lies at or after timeBound.
  // Requires: WaitIdle() has returned since the last Request; one requesting thread.
  void Request(sutl_RwLock* orgLock, sutl_LIST<suts_StgKeyReference>* keyRefs, sutl_list_base_iter* keysSent,
               uint64_t timeBound, uint64_t bucket);
  // Ends the shipper thread between passes, joins it and closes shipSock1, then shipSock2, each only if
  // it was opened. A pass that is still running is waited for first. A second call does nothing.
  void Stop();

  // Members in this order; all public so that tests can drive and inspect the hand-off.
  suts_StgRecovery& recovery;        // receives Mark for every record sent
  const suts_tsspec& spec;           // field types for encoding; read-only
  pthread_mutex_t shipMutex;         // guards shipState
  pthread_cond_t shipCond;           // broadcast at every change of shipState; both sides wait on it
  int32_t shipState;                 // kShip*; guarded by shipMutex
  // Request fields: written by the requesting thread outside shipMutex while the state is idle or done,
  // published by setting kShipRequested under shipMutex, read by the shipper thread during that pass.
  sutl_RwLock* reqOrgLock;           // the organizer's orgLock: guards *reqKeyRefs and *reqKeysSent
  uint64_t reqTimeBound;             // microseconds; buckets whose newest entry is at or after it stay
  uint64_t reqBucket;                // newest bucket index the ring pass visits
  // Every key in first-seen order; never shrinks.
  sutl_LIST<suts_StgKeyReference>* reqKeyRefs SUTL_PT_GUARDED_BY(*reqOrgLock);
  sutl_list_base_iter* reqKeysSent;  // last key announced; moved only by the shipper thread, under
                                     // *reqOrgLock held for reading
  pthread_t shipThread;              // runs suts_RunShipper; joined once by Stop
  unsigned short shipPort1;          // host byte order; constant after construction
  unsigned short shipPort2;
  int shipSock1;                     // every message goes here; -1 when not opened
  int shipSock2;                     // connected, never written or read; -1 when not opened
  sockaddr_in shipAddr;              // the ship host's address used for both connects
};

// The shipper thread: waits for a request, runs one ship pass, reports done; returns null once stopped.
// The argument is the suts_StgShipper.
void* suts_RunShipper(void* shipper);
