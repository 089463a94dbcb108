// The shipper: two connections to the ship host and the thread that runs one ship pass per request; a
// record is confirmed to the recovery writer only once the message carrying it has been sent. The first
// send that fails loses the link for good: nothing is sent or confirmed after it, and the stop notice
// tells the rest of the program, whose records then stay in the recovery files for a replay.
// With acknowledged passes a record is confirmed only once the ship host has acknowledged the pass that
// carried it, and a late, malformed or out-of-order acknowledgement loses the link too.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "utl_listbase.h"
#include "utl_lock.h"
#include "utl_stopnotice.h"
#include "uts_shiplinkloss.h"
#include "uts_shippass.h"
#include "uts_stgrecovery.h"
#include "uts_stgshipacks.h"
#include "uts_stgshiplink.h"
#include "uts_tsspec.h"

class suts_StgShipper {
 public:
  // Takes over the link's connections; Start starts the shipper thread. linkLostNotice, when not null, is
  // raised when the link is lost; it outlives the shipper. shipAcks: the ship host acknowledges every
  // pass on ship connection 2, and records are confirmed only then (Start starts the acknowledgement
  // reader too). groups: which keys get a key group in a records message.
  suts_StgShipper(suts_StgRecovery& recovery, const suts_tsspec& spec, suts_StgShipLink& link,
                  sutl_StopNotice* linkLostNotice, bool shipAcks = false,
                  suts_StgShipGroups groups = suts_StgShipGroups::kEveryKey);
  // Requires: Stop() was called, or Start was never called or failed.
  ~suts_StgShipper() = default;
  suts_StgShipper(const suts_StgShipper&) = delete;
  suts_StgShipper& operator=(const suts_StgShipper&) = delete;

  // Starts the acknowledgement reader (with acknowledged passes) and the shipper thread; false, with
  // neither running, when one cannot start (reported). Main thread, once.
  [[nodiscard]] bool Start();
  // Waits until the shipper is idle: no pass requested yet, or the last one finished.
  // Requires: the shipper has not been stopped.
  void WaitIdle() SUTL_EXCLUDES(shipMutex);
  // Hands a pass for these request fields to the shipper thread.
  // The pass visits, in each set *ordinals names, bucket elements bucket .. bucket - 4 (none when
  // bucket < 5) and stops at the first one whose newest entry lies at or after timeBound; *ordinals is
  // read by the pass until it is done (see suts_StgShipRequest).
  // Requires: WaitIdle() has returned since the last Request; one requesting thread.
  void Request(sutl_RwLock* orgLock, sutl_LIST<suts_StgKeyReference>* keyRefs, sutl_list_base_iter* keysSent,
               const std::vector<uint32_t>* ordinals, uint64_t timeBound, uint64_t bucket) SUTL_EXCLUDES(shipMutex);
  // Ends the shipper thread between passes, joins it and closes shipSock1, then shipSock2, each only if
  // it was opened. A pass that is still running is waited for first, and with acknowledged passes every
  // acknowledgement still to come (until the link is lost). Safe after a Start that failed, or none; a
  // second call does nothing.
  void Stop() SUTL_EXCLUDES(shipMutex);
  // Any thread: whether a send to the ship host has failed, or an acknowledgement was wrong or missing.
  // Once true it stays true.
  bool LinkLost() const { return linkLoss.IsLost(); }

  // Test hook for the organizer's tests, which check what the organizer asked for: the request fields of
  // the last Request. The ship host sees only what a pass sent, not the bound it was asked to keep to.
  suts_StgShipRequest TEST_LastRequest() SUTL_EXCLUDES(shipMutex) {
    sutl_MutexLock hold(shipMutex);
    return request;
  }

 private:
  // The shipper's states. A request may be written only in kIdle or kDone; the thread looks at the state
  // only between passes.
  enum class State {
    kIdle,       // constructed, no pass yet
    kRequested,  // request valid; a pass is asked for or runs
    kDone,       // last pass finished; a request may be written
    kStop,       // the thread must end (or has ended, or never started)
  };
  // Ship connections 1 and 2, as taken over from the link.
  struct Connections {
    int sock1;
    int sock2;
  };

  suts_StgShipper(suts_StgRecovery& recovery, const suts_tsspec& spec, Connections connections,
                  sutl_StopNotice* linkLostNotice, bool shipAcks, suts_StgShipGroups groups);
  static Connections TakeOver(suts_StgShipLink& link);
  // The shipper thread's body: waits for a request, runs one pass, reports it done; returns once stopped.
  void Loop() SUTL_EXCLUDES(shipMutex);
  // Moves shipState to next and wakes every waiter, checking invariant 1 on the way.
  // Requires: shipMutex is held.
  void MoveTo(State next) SUTL_REQUIRES(shipMutex);
  // Whether the state machine has an edge from one state to the other (invariant 1).
  static bool IsEdge(State from, State to);

  suts_ShipLinkLoss linkLoss;  // any thread
  // Constant after construction; closed by Stop (every message goes to sock1; sock2 is never written).
  // -1 when not opened.
  const int shipSock1;
  const int shipSock2;
  // With acknowledged passes: the passes waiting for their acknowledgements and their reader, which
  // reads shipSock2; null otherwise. Set in the constructor; ended by Stop.
  const std::unique_ptr<suts_StgShipAcks> acks;
  suts_StgShipPass pass;  // shipper thread only, once started

  sutl_Mutex shipMutex;
  sutl_CondVar shipCond;  // broadcast at every change of shipState; both sides wait on it
  // Guarded by shipMutex. Invariants, checked at every change (kShipCheckInvariants):
  //   1. shipState moves only along kIdle -> kRequested, kDone -> kRequested (Request),
  //      kRequested -> kDone (the shipper thread, after the pass), kIdle -> kStop and kDone -> kStop
  //      (Stop); kStop is final.
  //   2. The shipper thread runs a pass only while shipState is kRequested, for the request it copied
  //      when it saw that state; request is written only by Request, on the edge into kRequested.
  State shipState SUTL_GUARDED_BY(shipMutex) = State::kIdle;
  suts_StgShipRequest request SUTL_GUARDED_BY(shipMutex);
  pthread_t shipThread;  // runs Loop; joined once by Stop
  bool started = false;  // whether Start started the threads; main thread only
};
