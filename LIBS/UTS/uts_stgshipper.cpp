// The shipper object: its connections to the ship host, the thread that takes requests and runs the
// passes, and the stop. The pass itself is in uts_shippass.h/.cpp.
#include "uts_stgshipper.h"

#include <unistd.h>

#include "utl_assert.h"
#include "utl_log.h"
#include "utl_thread.h"
#include "uts_shipinvariants.h"

namespace {

// Marks a connection that was not opened, so Stop can skip its close. It equals the -1 the link
// leaves in a socket it does not hold.
constexpr int kNoSocket = -1;

}  // namespace

// Release hands out both sockets in one call, but the members that keep them are const, so
// TakeOver collects them first and the private constructor initialises from the pair.
suts_StgShipper::suts_StgShipper(suts_StgRecovery& recoveryWriter, const suts_tsspec& recordSpec,
                                 suts_StgShipLink& link, sutl_StopNotice* lostNotice, bool shipAcks,
                                 suts_StgShipGroups groups)
    : suts_StgShipper(recoveryWriter, recordSpec, TakeOver(link), lostNotice, shipAcks, groups) {}

// Members are built in declaration order, which matters here: acks needs shipSock2, and pass needs
// shipSock1, acks and linkLoss. The callback captures this but runs only on the reader thread,
// which Start creates later.
suts_StgShipper::suts_StgShipper(suts_StgRecovery& recoveryWriter, const suts_tsspec& recordSpec,
                                 Connections connections, sutl_StopNotice* lostNotice, bool shipAcks,
                                 suts_StgShipGroups groups)
    : linkLoss(lostNotice),
      shipSock1(connections.sock1),
      shipSock2(connections.sock2),
      acks(shipAcks ? std::make_unique<suts_StgShipAcks>(recoveryWriter, shipSock2, kShipPassesInFlight,
                                                         kShipAckTimeoutMillis, [this] { linkLoss.Lose(); })
                    : nullptr),
      pass(recordSpec, recoveryWriter, shipSock1, acks.get(), linkLoss, groups),
      request{nullptr, nullptr, nullptr, nullptr, 0, 0},
      shipThread() {}

suts_StgShipper::Connections suts_StgShipper::TakeOver(suts_StgShipLink& link) {
  Connections connections{kNoSocket, kNoSocket};
  link.Release(connections.sock1, connections.sock2);
  return connections;
}

// The reader starts first, so a shipper thread that cannot start leaves only the reader to end.
// started stays false then, and a later Stop joins nothing.
bool suts_StgShipper::Start() {
  if (acks != nullptr && !acks->Start()) return false;
  if (!sutl_StartThread("shipper", shipThread, sutl_RunMember<suts_StgShipper, &suts_StgShipper::Loop>, this)) {
    if (acks != nullptr) acks->Stop();
    return false;
  }
  started = true;
  return true;
}

void suts_StgShipper::WaitIdle() {
  sutl_MutexLock hold(shipMutex);
  while (shipState != State::kIdle && shipState != State::kDone) shipCond.Wait(shipMutex);
}

void suts_StgShipper::Request(sutl_RwLock* orgLock, sutl_LIST<suts_StgKeyReference>* keyRefs,
                              sutl_list_base_iter* keysSent, const std::vector<uint32_t>* ordinals, uint64_t timeBound,
                              uint64_t bucket) {
  sutl_MutexLock hold(shipMutex);
  // Written under the same lock as the state change, so Loop never copies a half-filled request.
  // Only the pointers are stored; what they point to must last until the pass is done.
  request = suts_StgShipRequest{orgLock, keyRefs, keysSent, ordinals, timeBound, bucket};
  MoveTo(State::kRequested);
}

void suts_StgShipper::Stop() {
  {
    sutl_MutexLock hold(shipMutex);
    if (shipState == State::kStop) return;
    // The thread would overwrite a stop set during a pass with kDone and never see it.
    while (shipState == State::kRequested) shipCond.Wait(shipMutex);
    MoveTo(State::kStop);
  }
  // Joined with shipMutex released, because Loop needs the lock to see kStop and leave.
  if (started) pthread_join(shipThread, nullptr);
  if (started && acks != nullptr) {
    // A lost link brings no more acknowledgements.
    if (!LinkLost()) static_cast<void>(acks->WaitAll());
    // Comes after WaitAll, since stopping the reader cuts short a wait for an acknowledgement and
    // would leave sent passes unconfirmed.
    acks->Stop();
  }
  // Closed only after both threads are joined, so neither can use a descriptor that has been
  // closed and perhaps reused.
  if (shipSock1 != kNoSocket) close(shipSock1);
  if (shipSock2 != kNoSocket) close(shipSock2);
}

void suts_StgShipper::Loop() {
  for (;;) {
    suts_StgShipRequest next{};
    {
      sutl_MutexLock hold(shipMutex);
      while (shipState != State::kRequested && shipState != State::kStop) shipCond.Wait(shipMutex);
      if (shipState == State::kStop) break;
      next = request;
    }
    // Runs without the lock. The state stays kRequested meanwhile, which keeps WaitIdle and Stop
    // waiting until MoveTo(kDone).
    pass.Run(next);
    sutl_MutexLock hold(shipMutex);
    MoveTo(State::kDone);
  }
  sutl_Log(sutl_LogLevel::kInfo, "TShp", " TShp: Terminating..\n");
}

void suts_StgShipper::MoveTo(State next) {
  if (kShipCheckInvariants) {
    SUTL_ASSERT(IsEdge(shipState, next), "the shipper's state took a step its state machine does not have");
  }
  shipState = next;
  // Wakes everyone because the waiters share one condition variable but wait for different states;
  // a single wake-up could reach the wrong one.
  shipCond.Broadcast();
}

// No edge leaves kStop, and none leads from kRequested to itself, so a second request during a
// pass fails the check in MoveTo.
bool suts_StgShipper::IsEdge(State from, State to) {
  switch (to) {
    case State::kRequested: return from == State::kIdle || from == State::kDone;
    case State::kDone: return from == State::kRequested;
    case State::kStop: return from == State::kIdle || from == State::kDone;
    case State::kIdle: return false;
  }
  return false;
}
