// The shipper object: its connections to the ship host, the hand-off of requests to the shipper thread
// and the stop. The pass itself is in uts_shippass.cpp.
#include "uts_stgshipper.h"

#include <netdb.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kNoSocket = -1;

// Connects sock to the ship address at port (host byte order); reports a failure and returns false.
bool ConnectShipSocket(int sock, sockaddr_in addr, unsigned short port) {
  addr.sin_port = htons(port);
  if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    perror("ERROR TCPClient connection failed! ");
    return false;
  }
  return true;
}

// Opens the two ship sockets, looks up the host and connects both; stops at the first failure.
void OpenShipConnections(suts_StgShipper& s, const char* shipHost) {
  s.shipSock1 = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s.shipSock1 < 0) {
    perror("Socket open failed:");
    s.shipSock1 = kNoSocket;
    return;
  }
  s.shipSock2 = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s.shipSock2 < 0) {
    perror("Socket open failed:");
    s.shipSock2 = kNoSocket;
    return;
  }
  const int on = 1;
  setsockopt(s.shipSock1, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(s.shipSock2, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  const hostent* host = gethostbyname(shipHost);
  if (host == nullptr) {
    fprintf(stderr, "ERROR: Hostname lookup for %s failed! \n", shipHost);
    return;
  }
  s.shipAddr.sin_family = AF_INET;
  memcpy(&s.shipAddr.sin_addr, host->h_addr_list[0], sizeof s.shipAddr.sin_addr);
  if (!ConnectShipSocket(s.shipSock1, s.shipAddr, s.shipPort1)) return;
  ConnectShipSocket(s.shipSock2, s.shipAddr, s.shipPort2);
}

}  // namespace

suts_StgShipper::suts_StgShipper(suts_StgRecovery& recovery, const suts_tsspec& spec, const char* shipHost,
                                 unsigned short shipPort1, unsigned short shipPort2)
    : recovery(recovery),
      spec(spec),
      shipState(kShipIdle),
      reqOrgLock(nullptr),
      reqTimeBound(0),
      reqBucket(0),
      reqKeyRefs(nullptr),
      reqKeysSent(nullptr),
      shipThread(),
      shipPort1(shipPort1),
      shipPort2(shipPort2),
      shipSock1(kNoSocket),
      shipSock2(kNoSocket),
      shipAddr() {
  pthread_mutex_init(&shipMutex, nullptr);
  pthread_cond_init(&shipCond, nullptr);
  OpenShipConnections(*this, shipHost);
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
