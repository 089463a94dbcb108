// The shipper object: its connections to the ship host, the hand-off of requests to the shipper thread
// and the stop. The pass itself is in uts_shippass.cpp.
#include "uts_stgshipper.h"

#include <unistd.h>

namespace {

constexpr int kNoSocket = -1;

}  // namespace

suts_StgShipper::suts_StgShipper(suts_StgRecovery& recovery, const suts_tsspec& spec, suts_StgShipLink& link,
                                 sutl_StopNotice* linkLostNotice)
    : recovery(recovery),
      spec(spec),
      shipState(kShipIdle),
      reqOrgLock(nullptr),
      reqTimeBound(0),
      reqBucket(0),
      reqKeyRefs(nullptr),
      reqKeysSent(nullptr),
      shipThread(),
      shipSock1(kNoSocket),
      shipSock2(kNoSocket),
      linkLost(false),
      linkLostNotice(linkLostNotice) {
  pthread_mutex_init(&shipMutex, nullptr);
  pthread_cond_init(&shipCond, nullptr);
  link.Release(shipSock1, shipSock2);
  pthread_create(&shipThread, nullptr, suts_RunShipper, this);
}

void suts_StgShipper::WaitIdle() {
  pthread_mutex_lock(&shipMutex);
  while (shipState != kShipIdle && shipState != kShipDone) pthread_cond_wait(&shipCond, &shipMutex);
  pthread_mutex_unlock(&shipMutex);
}

void suts_StgShipper::Request(sutl_RwLock* orgLock, sutl_LIST<suts_StgKeyReference>* keyRefs,
                              sutl_list_base_iter* keysSent, uint64_t timeBound, uint64_t bucket) {
  reqOrgLock = orgLock;
  reqKeyRefs = keyRefs;
  reqKeysSent = keysSent;
  reqTimeBound = timeBound;
  reqBucket = bucket;
  pthread_mutex_lock(&shipMutex);
  shipState = kShipRequested;
  pthread_cond_broadcast(&shipCond);
  pthread_mutex_unlock(&shipMutex);
}

void suts_StgShipper::Stop() {
  pthread_mutex_lock(&shipMutex);
  if (shipState == kShipStop) {
    pthread_mutex_unlock(&shipMutex);
    return;
  }
  // The thread would overwrite a stop set during a pass with kShipDone and never see it.
  while (shipState == kShipRequested) pthread_cond_wait(&shipCond, &shipMutex);
  shipState = kShipStop;
  pthread_cond_broadcast(&shipCond);
  pthread_mutex_unlock(&shipMutex);
  pthread_join(shipThread, nullptr);
  if (shipSock1 != kNoSocket) close(shipSock1);
  if (shipSock2 != kNoSocket) close(shipSock2);
  shipSock1 = kNoSocket;
  shipSock2 = kNoSocket;
}

void suts_StgShipper::LoseLink() {
  linkLost.store(true, std::memory_order_release);
  if (linkLostNotice != nullptr) linkLostNotice->Raise();
}
