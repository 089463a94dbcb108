// Acknowledged ship passes: the passes sent and not yet acknowledged, oldest first, and the thread that
// reads the ship host's acknowledgements on ship connection 2. The records of a pass are confirmed to
// the recovery writer only when that pass's acknowledgement arrives, and passes are confirmed in the
// order they were sent. An acknowledgement that is late, malformed or for another pass, or the end of
// the connection, loses the link for good: nothing is confirmed after it, so the recovery files keep
// every record not yet acknowledged.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <vector>

#include "utl_lock.h"
#include "uts_stgrecovery.h"

// Passes that may wait for their acknowledgements at once; the shipper waits before the next one.
constexpr int kShipPassesInFlight = 4;
// How long the ship host may take to acknowledge a pass, from the end of its sending.
constexpr int kShipAckTimeoutMillis = 60 * 1000;

class suts_StgShipAcks {
 public:
  // sock is ship connection 2, read only here; onLost is called once, on the reader thread, when the
  // link is lost, after the reason has been reported on standard error.
  suts_StgShipAcks(suts_StgRecovery& recovery, int sock, int maxInFlight, int timeoutMillis,
                   std::function<void()> onLost);
  // Requires: Stop() was called, or Start was never called or failed.
  ~suts_StgShipAcks() = default;
  suts_StgShipAcks(const suts_StgShipAcks&) = delete;
  suts_StgShipAcks& operator=(const suts_StgShipAcks&) = delete;

  // Starts the reader thread; false when it cannot start (reported). Once.
  [[nodiscard]] bool Start();
  // Shipper thread, before a pass: waits while maxInFlight passes wait for their acknowledgements.
  // Returns false, at once, when the link is lost.
  [[nodiscard]] bool WaitForRoom() SUTL_EXCLUDES(mutex);
  // Shipper thread, once a pass's records messages are sent and before its termination message: the
  // pass (the recovery file references of its records, taken from refs, which comes back empty) waits
  // for its acknowledgement from now on. Passes are numbered 1, 2, ... in the order they are added.
  // Once the link is lost a pass is dropped instead: its records are never confirmed.
  void Add(std::vector<void*>& refs) SUTL_EXCLUDES(mutex);
  // Waits until every pass added is acknowledged and confirmed; false when the link is lost first.
  // Requires: Start succeeded.
  [[nodiscard]] bool WaitAll() SUTL_EXCLUDES(mutex);
  // Ends the reader thread (a wait for an acknowledgement ends at once) and joins it. Safe after a
  // Start that failed, or none; a second call does nothing.
  void Stop() SUTL_EXCLUDES(mutex);

 private:
  struct Pass {
    uint64_t number;
    std::vector<void*> refs;
    uint64_t sent;  // sutl_MonotonicNanos when the pass was added
  };

  // The reader thread's body: confirms the oldest pass once its acknowledgement has come; returns when
  // stopped or when the link is lost.
  void Loop() SUTL_EXCLUDES(mutex);
  // Checks invariants 1 and 2 (kShipCheckInvariants). Requires: mutex is held.
  void CheckInvariants() const SUTL_REQUIRES(mutex);
  // Reads and checks the acknowledgement of pass; returns false (reported) when the link is lost, or
  // when stopping.
  [[nodiscard]] bool Await(const Pass& pass) SUTL_EXCLUDES(mutex);
  void Lose(const char* reason, uint64_t pass) SUTL_EXCLUDES(mutex);

  suts_StgRecovery& recovery;
  const int sock;
  const int maxInFlight;
  const int timeoutMillis;
  const std::function<void()> onLost;
  pthread_t thread;
  // Whether Start started the thread, and whether Stop has ended it; the thread that starts and stops
  // the reader only.
  bool started = false;
  bool stopped = false;
  sutl_Mutex mutex;
  sutl_CondVar changed;  // broadcast when a pass is added or confirmed, the link is lost or Stop begins
  // Passes added and not yet confirmed, oldest first. The reader confirms the front one without the
  // lock: the shipper only appends, which leaves the front element where it is.
  // Invariants, checked where a pass is added or confirmed (kShipCheckInvariants):
  //   1. The pass numbers in waiting increase by one from front to back, and the back one is added:
  //      passes are numbered in the order they are added and confirmed in that order.
  //   2. At most maxInFlight passes wait: the shipper adds one only after WaitForRoom made room.
  std::deque<Pass> waiting SUTL_GUARDED_BY(mutex);
  uint64_t added SUTL_GUARDED_BY(mutex) = 0;  // passes added so far: the number of the newest
  bool lost SUTL_GUARDED_BY(mutex) = false;
  bool stopping SUTL_GUARDED_BY(mutex) = false;
};
