// The query engine's object and thread. The thread waits in one poll for new connections, for requests
// on the pairs it serves and for the destructor's wake-up; it pairs connections by address, and serves
// one request at a time, each answered from copies taken under the key's bucket set read lock so that
// encoding and sending hold no lock. A request that ends before its fields is refused without reading
// past its end and closes its pair; so does a reply that cannot be sent or makes no progress.
#include "uts_stgqueries.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "utl_bytefield.h"
#include "utl_clock.h"
#include "utl_socket.h"
#include "utl_tcpframe.h"
#include "uts_stager.h"
#include "uts_stgmetrics.h"
#include "uts_stgqueryanswer.h"
#include "uts_stgquerypairing.h"
#include "uts_stgqueryrequest.h"

namespace {

const char kTerminationMessage[] = "Received Termination,aborting\n";
const char kExcessDataWarning[] = " WARNING: Excess data in query !\n";
const char kTruncatedQueryWarning[] = " WARNING: Truncated query, closing the client connections !\n";

using Clock = suts_StgQueryPairing::Clock;

// A client pair being served.
struct ClientPair {
  int requestSock;
  int replySock;
  uint32_t address;  // the client's IPv4 address, network order
};

std::string AddressText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "?";
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Bounds every blocking read or send on sock to stallMs without progress.
void SetStallTime(int sock, int stallMs) {
  timeval limit{};
  limit.tv_sec = stallMs / 1000;
  limit.tv_usec = (stallMs % 1000) * 1000;
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The query thread: its connections, its pairing and its reply buffers. Only the query thread uses it.
class QueryThread {
 public:
  explicit QueryThread(suts_StgQueryEngine& queryEngine) : engine(queryEngine) {}
  QueryThread(const QueryThread&) = delete;
  QueryThread& operator=(const QueryThread&) = delete;

  // Serves clients until an accept fails (reported) or the engine stops (quietly); closes every
  // connection it holds before it returns.
  void Run();

 private:
  enum class Accepted { kOne, kNone, kFailed };

  bool Stopping();
  // Reports a failed accept unless the engine is stopping, which is the quiet way the thread ends.
  void ReportAcceptFailure();
  // Accepts one connection from listenSock and registers it; kNone when none is waiting or the engine
  // is stopping (the connection is then closed).
  Accepted AcceptOne(int listenSock, uint32_t* address, int* sock);
  // Accepts every waiting request connection, then every waiting reply connection; before each reply
  // connection the request port is looked at again, since its client connected that one first.
  bool AcceptRequests();
  bool AcceptReplies();
  void PairReply(int sock, uint32_t address);
  // Gives sock to a pair from address whose reply connection its client has closed while the request
  // connection stays open; false when there is none.
  bool ReplaceClosedReply(int sock, uint32_t address);
  void CloseExpired();
  // Serves one request of pair. false when the pair ends.
  bool ServeOne(const ClientPair& pair);
  void Close(int sock);
  void CloseAll();
  int PollTimeoutMs();

  suts_StgQueryEngine& engine;
  suts_StgQueryPairing pairing;
  std::vector<ClientPair> pairs;  // in the order they were paired
  sutl_NetorderByteField field;   // receives each request
  sutl_FrameBuffer reply;         // holds each reply, sent in one write
  suts_StgQueryAnswerer answerer;
};

bool QueryThread::Stopping() {
  sutl_MutexLock hold(engine.pairMutex);
  return engine.stopping;
}

void QueryThread::ReportAcceptFailure() {
  const int failure = errno;
  if (!Stopping()) {
    errno = failure;
    perror(" Accept failed:");
  }
}

void QueryThread::Close(int sock) {
  sutl_MutexLock hold(engine.pairMutex);
  std::vector<int>& live = engine.liveSockets;
  live.erase(std::remove(live.begin(), live.end(), sock), live.end());
  close(sock);
}

void QueryThread::CloseAll() {
  for (const ClientPair& pair : pairs) {
    Close(pair.requestSock);
    Close(pair.replySock);
  }
  pairs.clear();
  std::vector<suts_StgQueryPairing::Waiting> waiting;
  pairing.TakeAll(&waiting);
  for (const suts_StgQueryPairing::Waiting& w : waiting) Close(w.sock);
}

QueryThread::Accepted QueryThread::AcceptOne(int listenSock, uint32_t* address, int* sock) {
  for (;;) {
    sockaddr_in peer;
    const int accepted = sutl_AcceptRetrying(listenSock, &peer);
    if (accepted < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Accepted::kNone;
      if (errno == ECONNABORTED) continue;  // the client gave up before it was accepted
      ReportAcceptFailure();
      return Accepted::kFailed;
    }
    engine.peerAddr = peer;
    sutl_MutexLock hold(engine.pairMutex);
    if (engine.stopping) {
      close(accepted);
      return Accepted::kNone;
    }
    engine.liveSockets.push_back(accepted);
    *address = peer.sin_addr.s_addr;
    *sock = accepted;
    return Accepted::kOne;
  }
}

bool QueryThread::AcceptRequests() {
  for (;;) {
    uint32_t address;
    int sock;
    const Accepted accepted = AcceptOne(engine.listenSock1, &address, &sock);
    if (accepted != Accepted::kOne) return accepted == Accepted::kNone;
    pairing.AddRequest(sock, address, Clock::now() + std::chrono::milliseconds(engine.limits.pairingMs));
  }
}

bool QueryThread::AcceptReplies() {
  for (;;) {
    if (!AcceptRequests()) return false;
    uint32_t address;
    int sock;
    const Accepted accepted = AcceptOne(engine.listenSock2, &address, &sock);
    if (accepted != Accepted::kOne) return accepted == Accepted::kNone;
    PairReply(sock, address);
  }
}

void QueryThread::PairReply(int sock, uint32_t address) {
  const std::string client = AddressText(address);
  if (suts_StgPeerHasClosed(sock)) {
    fprintf(stderr, "Query: reply connection from %s dropped: the client had closed it already\n", client.c_str());
    Close(sock);
    return;
  }
  std::vector<int> closed;
  const int partner = pairing.TakePartner(address, &closed);
  for (int gone : closed) Close(gone);
  if (partner < 0 && ReplaceClosedReply(sock, address)) return;
  if (partner < 0) {
    fprintf(stderr,
            "Query: reply connection from %s dropped: no request connection from that address waits for it; "
            "connect the request port first\n",
            client.c_str());
    Close(sock);
    return;
  }
  SetStallTime(partner, engine.limits.stallMs);
  SetStallTime(sock, engine.limits.stallMs);
  pairs.push_back(ClientPair{partner, sock, address});
}

// A reply connection can be accepted and paired before its client closes it; the client's next reply
// connection then belongs with the request connection that is still open, whatever the order in which
// the query thread happened to see the two.
bool QueryThread::ReplaceClosedReply(int sock, uint32_t address) {
  for (ClientPair& pair : pairs) {
    if (pair.address != address || !suts_StgPeerHasClosed(pair.replySock) || suts_StgPeerHasClosed(pair.requestSock)) {
      continue;
    }
    Close(pair.replySock);
    SetStallTime(sock, engine.limits.stallMs);
    pair.replySock = sock;
    return true;
  }
  return false;
}

void QueryThread::CloseExpired() {
  std::vector<suts_StgQueryPairing::Waiting> expired;
  pairing.TakeExpired(Clock::now(), &expired);
  for (const suts_StgQueryPairing::Waiting& w : expired) {
    fprintf(stderr, "Query: request connection from %s closed: no reply connection from that address within %d ms\n",
            AddressText(w.address).c_str(), engine.limits.pairingMs);
    Close(w.sock);
  }
}

int QueryThread::PollTimeoutMs() {
  Clock::time_point deadline;
  if (!pairing.NextDeadline(&deadline)) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool QueryThread::ServeOne(const ClientPair& pair) {
  if (sutl_TCPSockRecvBF(pair.requestSock, field) != 1) {
    return false;
  }
  const uint64_t startNanos = sutl_MonotonicNanos();
  if (field.numBytes == 0) {
    fputs(kTerminationMessage, stderr);
    return false;
  }
  field.StartRead();
  suts_StgRangeQuery query;
  switch (suts_StgDecodeQueryRequest(field, *engine.spec, query)) {
    case suts_QueryRequestKind::kOtherType: return true;
    case suts_QueryRequestKind::kTruncated: fputs(kTruncatedQueryWarning, stderr); return false;
    case suts_QueryRequestKind::kRangeQuery: break;
  }
  if (field.numBytes > 0) {
    fputs(kExcessDataWarning, stderr);
  }
  const uint64_t matches = answerer.Answer(engine.source, *engine.spec, query, reply);
  query.key.Free();
  const bool sent = sutl_TCPSockSendFrame(pair.replySock, reply) == 0;
  suts_stgMetrics.queries.recordsReturned.Add(matches);
  suts_stgMetrics.queries.duration.Observe(sutl_MonotonicNanos() - startNanos);
  suts_stgMetrics.queries.served.Add();
  if (sent) return true;
  // Whatever the client still sent is dropped with its connections.
  const std::string client = AddressText(pair.address);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    fprintf(stderr, "Query: client %s read nothing of its reply for %d ms; its connections are closed\n",
            client.c_str(), engine.limits.stallMs);
  } else {
    fprintf(stderr,
            "Query: the reply to client %s could not be sent; its connections are closed and its waiting "
            "requests dropped\n",
            client.c_str());
  }
  return false;
}

void QueryThread::Run() {
  if (engine.listenSock1 < 0 || engine.listenSock2 < 0 || engine.wakePipe[0] < 0) {
    errno = EBADF;
    ReportAcceptFailure();
    return;
  }
  // Accepts never block: the poll says when to accept, and the queues are emptied until EAGAIN.
  for (int sock : {engine.listenSock1, engine.listenSock2}) fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign({{engine.wakePipe[0], POLLIN, 0}, {engine.listenSock1, POLLIN, 0}, {engine.listenSock2, POLLIN, 0}});
    for (const ClientPair& pair : pairs) fds.push_back({pair.requestSock, POLLIN, 0});
    if (poll(fds.data(), fds.size(), PollTimeoutMs()) < 0 && errno != EINTR) {
      perror("Query poll failed:");
      break;
    }
    if (Stopping()) break;
    const size_t served = pairs.size();  // pairs made below are polled from the next round on
    if ((fds[1].revents != 0 && !AcceptRequests()) || (fds[2].revents != 0 && !AcceptReplies())) break;
    CloseExpired();
    std::vector<ClientPair> kept;
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i >= served || fds[3 + i].revents == 0 || ServeOne(pairs[i])) {
        kept.push_back(pairs[i]);
      } else {
        Close(pairs[i].requestSock);
        Close(pairs[i].replySock);
      }
    }
    pairs.swap(kept);
  }
  CloseAll();
}

// The listening sockets of an engine on a bare staging store; a failure is reported by the helper and
// leaves the rest unopened.
sutl_ListenPair OpenListenPair(int queryPort1, int queryPort2) {
  sutl_ListenPair pair{sutl_OpenListenSocket(nullptr, static_cast<uint16_t>(queryPort1)), -1};
  if (pair.sock1 >= 0) pair.sock2 = sutl_OpenListenSocket(nullptr, static_cast<uint16_t>(queryPort2));
  return pair;
}

}  // namespace

suts_StgQueryEngine::suts_StgQueryEngine(suts_Stager* owner, const suts_tsspec* recordSpec,
                                         const sutl_ListenPair& listening)
    : suts_StgQueryEngine(owner,
                          {&owner->organizer.orgLock, &owner->organizer.keyIndex, &owner->organizer.currentBucket},
                          recordSpec, listening, kQueryDefaultLimits) {}

suts_StgQueryEngine::suts_StgQueryEngine(const suts_StgQuerySource& parts, const suts_tsspec* recordSpec, int port1,
                                         int port2, const suts_StgQueryLimits& bounds)
    : suts_StgQueryEngine(nullptr, parts, recordSpec, OpenListenPair(port1, port2), bounds) {}

suts_StgQueryEngine::suts_StgQueryEngine(suts_Stager* owner, const suts_StgQuerySource& parts,
                                         const suts_tsspec* recordSpec, const sutl_ListenPair& listening,
                                         const suts_StgQueryLimits& bounds)
    : queryPort1(sutl_BoundPort(listening.sock1)),
      queryPort2(sutl_BoundPort(listening.sock2)),
      listenSock1(listening.sock1),
      listenSock2(listening.sock2),
      wakePipe{-1, -1},
      peerAddr{},
      stager(owner),
      spec(recordSpec),
      limits(bounds),
      queryThread{},
      threadStarted(false),
      source(parts),
      stopping(false) {
  if (pipe(wakePipe) != 0) {
    perror("Query wake pipe failed:");
    wakePipe[0] = wakePipe[1] = -1;
  }
  StartThread();
}

void suts_StgQueryEngine::StartThread() {
  const int failed = pthread_create(&queryThread, nullptr, suts_StgRunQueries, this);
  threadStarted = failed == 0;
  if (failed != 0) {
    fprintf(stderr, "Query thread start failed: %s\n", strerror(failed));
  }
}

// Under pairMutex either the thread has registered a connection it accepted, which is shut down here,
// or it will see the flag and close the connection instead of serving it.
suts_StgQueryEngine::~suts_StgQueryEngine() {
  {
    sutl_MutexLock hold(pairMutex);
    stopping = true;
    for (int sock : {listenSock1, listenSock2}) {
      if (sock >= 0) shutdown(sock, SHUT_RDWR);
    }
    for (int sock : liveSockets) shutdown(sock, SHUT_RDWR);
  }
  if (wakePipe[1] >= 0 && write(wakePipe[1], "x", 1) != 1) perror("Query wake-up failed:");
  if (threadStarted) pthread_join(queryThread, nullptr);
  for (int fd : {listenSock1, listenSock2, wakePipe[0], wakePipe[1]}) {
    if (fd >= 0) close(fd);
  }
}

uint16_t suts_StgQueryEngine::BoundPort1() const { return sutl_BoundPort(listenSock1); }

uint16_t suts_StgQueryEngine::BoundPort2() const { return sutl_BoundPort(listenSock2); }

void* suts_StgRunQueries(void* argument) {
  QueryThread(*static_cast<suts_StgQueryEngine*>(argument)).Run();
  return nullptr;
}
