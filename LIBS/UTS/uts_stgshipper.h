// The shipper: two connections to the ship host and the thread that runs one ship pass per request; a
// record is confirmed to the recovery writer only once the message carrying it has been sent. The first
// send that fails loses the link for good: nothing is sent or confirmed after it, and the stop notice
// tells the rest of the program, whose records then stay in the recovery files for a replay.
// With acknowledged passes a record is confirmed only once the ship host has acknowledged the pass that
// carried it, and a late, malformed or out-of-order acknowledgement loses the link too.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "utl_listbase.h"
#include "utl_lock.h"
#include "utl_stopnotice.h"
#include "uts_shippass.h"
#include "uts_stgrecovery.h"
#include "uts_stgshipacks.h"
#include "uts_stgshiplink.h"
#include "uts_tsspec.h"

// Values of shipState. A request may be written only in kShipIdle or kShipDone; the thread looks at the
// state only between passes.
constexpr int32_t kShipIdle = 0;       // constructed, no pass yet
constexpr int32_t kShipRequested = 1;  // request fields valid; a pass runs
constexpr int32_t kShipDone = 2;       // last pass finished; the request fields may be rewritten
constexpr int32_t kShipStop = 3;       // the thread must end (or has ended)

class suts_StgShipper {
 public:
  // Takes over the link's connections; Start starts the shipper thread. linkLostNotice, when not null, is
  // raised when the link is lost; it outlives the shipper. shipAcks: the ship host acknowledges every
  // pass on ship connection 2, and records are confirmed only then (Start starts the acknowledgement
  // reader too).
  suts_StgShipper(suts_StgRecovery& recovery, const suts_tsspec& spec, suts_StgShipLink& link,
                  sutl_StopNotice* linkLostNotice, bool shipAcks = false);
  // Requires: Stop() was called, or Start was never called or failed.
  ~suts_StgShipper() = default;
  suts_StgShipper(const suts_StgShipper&) = delete;
  suts_StgShipper& operator=(const suts_StgShipper&) = delete;

  // Starts the acknowledgement reader (with acknowledged passes) and the shipper thread; false, with
  // neither running, when one cannot start (reported). Main thread, once.
  [[nodiscard]] bool Start();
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
  // it was opened. A pass that is still running is waited for first, and with acknowledged passes every
  // acknowledgement still to come (until the link is lost). A second call does nothing.
  void Stop();
  // Any thread: whether a send to the ship host has failed. Once true it stays true.
  bool LinkLost() const { return linkLost.load(std::memory_order_acquire); }
  // Shipper thread after a failed send, or the acknowledgement reader after a wrong or missing
  // acknowledgement: marks the link lost and raises the notice.
  void LoseLink();

  // Test hooks: the state under shipMutex, and the request fields of the last Request (read once the
  // pass has finished).
  int32_t TEST_State() SUTL_EXCLUDES(shipMutex) {
    sutl_MutexLock hold(shipMutex);
    return shipState;
  }
  const suts_StgShipRequest& TEST_LastRequest() const { return request; }

 private:
  // The shipper thread's body, in uts_shippass.cpp: it reads the request and the state here.
  friend void* suts_RunShipper(void* shipper);

  suts_StgRecovery& recovery;                    // receives Mark for every record sent
  const suts_tsspec& spec;                       // field types for encoding; read-only
  sutl_Mutex shipMutex;                          // guards shipState
  sutl_CondVar shipCond;                         // broadcast at every change of shipState; both sides wait on it
  int32_t shipState SUTL_GUARDED_BY(shipMutex);  // kShip*
  // Written by the requesting thread outside shipMutex while the state is idle or done, published by
  // setting kShipRequested under shipMutex, and copied by the shipper thread under shipMutex when it
  // sees that state.
  suts_StgShipRequest request;
  pthread_t shipThread;  // runs suts_RunShipper; joined once by Stop
  bool started = false;  // whether Start started the threads; main thread only
  int shipSock1;         // every message goes here; -1 when not opened
  int shipSock2;         // connected, never written or read; -1 when not opened
  // Set once, at the first failed send or acknowledgement; read by any thread.
  std::atomic<bool> linkLost;
  sutl_StopNotice* linkLostNotice;  // may be null; constant after construction
  // With acknowledged passes: the passes waiting for their acknowledgements and their reader, which
  // reads shipSock2. Null otherwise. Set in the constructor; ended by Stop.
  std::unique_ptr<suts_StgShipAcks> acks;
};
