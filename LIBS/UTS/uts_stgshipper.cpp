// The shipper object: its connections to the ship host, the hand-off of requests to the shipper thread
// and the stop. The pass itself is in uts_shippass.h/.cpp.
#include "uts_stgshipper.h"

#include <unistd.h>

#include "utl_thread.h"

namespace {

constexpr int kNoSocket = -1;

}  // namespace

suts_StgShipper::suts_StgShipper(suts_StgRecovery& recoveryWriter, const suts_tsspec& recordSpec,
                                 suts_StgShipLink& link, sutl_StopNotice* lostNotice, bool shipAcks)
    : recovery(recoveryWriter),
      spec(recordSpec),
      shipState(kShipIdle),
      request{nullptr, nullptr, nullptr, 0, 0},
      shipThread(),
      shipSock1(kNoSocket),
      shipSock2(kNoSocket),
      linkLost(false),
      linkLostNotice(lostNotice) {
  link.Release(shipSock1, shipSock2);
  if (shipAcks) {
    acks = std::make_unique<suts_StgShipAcks>(recoveryWriter, shipSock2, kShipPassesInFlight, kShipAckTimeoutMillis,
                                              [this] { LoseLink(); });
  }
}

bool suts_StgShipper::Start() {
  if (acks != nullptr && !acks->Start()) {
    acks.reset();
    return false;
  }
  if (!sutl_StartThread("shipper", shipThread, suts_RunShipper, this)) {
    if (acks != nullptr) acks->Stop();
    acks.reset();
    return false;
  }
  started = true;
  return true;
}

void suts_StgShipper::WaitIdle() {
  sutl_MutexLock hold(shipMutex);
  while (shipState != kShipIdle && shipState != kShipDone) shipCond.Wait(shipMutex);
}

void suts_StgShipper::Request(sutl_RwLock* orgLock, sutl_LIST<suts_StgKeyReference>* keyRefs,
                              sutl_list_base_iter* keysSent, uint64_t timeBound, uint64_t bucket) {
  request = suts_StgShipRequest{orgLock, keyRefs, keysSent, timeBound, bucket};
  sutl_MutexLock hold(shipMutex);
  shipState = kShipRequested;
  shipCond.Broadcast();
}

void suts_StgShipper::Stop() {
  {
    sutl_MutexLock hold(shipMutex);
    if (shipState == kShipStop) return;
    // The thread would overwrite a stop set during a pass with kShipDone and never see it.
    while (shipState == kShipRequested) shipCond.Wait(shipMutex);
    shipState = kShipStop;
    shipCond.Broadcast();
  }
  if (started) pthread_join(shipThread, nullptr);
  if (started && acks != nullptr) {
    // A lost link brings no more acknowledgements.
    if (!LinkLost()) acks->WaitAll();
    acks->Stop();
  }
  if (shipSock1 != kNoSocket) close(shipSock1);
  if (shipSock2 != kNoSocket) close(shipSock2);
  shipSock1 = kNoSocket;
  shipSock2 = kNoSocket;
}

void suts_StgShipper::LoseLink() {
  linkLost.store(true, std::memory_order_release);
  if (linkLostNotice != nullptr) linkLostNotice->Raise();
}
