// The query engine's object and thread. The thread waits in one poll for new connections, for requests
// on the pairs it serves and for the destructor's wake-up; it pairs connections by address, and serves
// one request at a time, each answered from copies taken under the key's bucket set read lock so that
// encoding and sending hold no lock. The pairs' sockets are non-blocking: each request has the stall
// time, from the moment the thread turns to it, for the rest of it to arrive and for its whole reply to
// be sent, and a pair that misses it is closed; so is one whose request ends before its fields or whose
// reply cannot be sent. An accept that fails for want of descriptors or memory rests the listening
// sockets briefly (the pairs are served meanwhile, and a stop still ends the thread at once) and is
// retried; every failed accept is counted, and reported on a line at most once a minute.
#include "uts_stgqueries.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "utl_bytefield.h"
#include "utl_clock.h"
#include "utl_log.h"
#include "utl_socket.h"
#include "utl_tcpframe.h"
#include "utl_thread.h"
#include "uts_stager.h"
#include "uts_stgmetrics.h"
#include "uts_stgqueryanswer.h"
#include "uts_stgquerypairing.h"
#include "uts_stgqueryrequest.h"

namespace {

// The thread tag of the query thread's lines.
constexpr char kTag[] = "TQry";

const char kTerminationMessage[] = "Received Termination,aborting\n";
const char kExcessDataWarning[] = " WARNING: Excess data in query !\n";
const char kTruncatedQueryWarning[] = " WARNING: Truncated query, closing the client connections !\n";

// After an accept fails for want of descriptors or memory, the listening sockets rest this long, so
// that a queued connection the thread cannot take does not spin it.
constexpr int kAcceptRestMs = 100;
// The line about failed accepts is written at the first failure, then at most once in this time.
constexpr int kAcceptReportIntervalMs = 60000;

using Clock = suts_StgQueryPairing::Clock;

// A client pair being served.
struct ClientPair {
  int requestSock;
  int replySock;
  uint32_t address;  // the client's IPv4 address, network order
};

void SetNonBlocking(int sock) { fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK); }

// Milliseconds from now to deadline, rounded up; 0 once it has passed.
int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until sock is ready for events, or has failed or been shut down; false when deadline comes
// first (or poll itself fails, which gives the client up as well).
bool WaitFor(int sock, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{sock, events, 0};
    const int ready = poll(&entry, 1, MillisUntil(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// How the send of one reply ended.
struct ReplySend {
  enum Outcome { kSent, kTimedOut, kFailed } outcome;
  size_t sentBytes;   // of the frame, its length included
  size_t frameBytes;  // the frame's length and content
};

// Sends frame's content as one frame on the non-blocking sock (the bytes sutl_TCPSockSendFrame sends:
// the 4-byte big-endian length, then the content), waiting for room until deadline. A send that fails
// is reported with sutl_LogErrno("Socket Sender:").
ReplySend SendReply(int sock, const sutl_FrameBuffer& frame, Clock::time_point deadline) {
  const uint32_t length = static_cast<uint32_t>(frame.ContentBytes());
  unsigned char prefix[kFrameLengthBytes] = {
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  iovec parts[2] = {{prefix, sizeof prefix},
                    {const_cast<unsigned char*>(frame.Content()), frame.ContentBytes()}};  // sendmsg only reads
  ReplySend result{ReplySend::kSent, 0, sizeof prefix + frame.ContentBytes()};
  int part = 0;
  while (result.sentBytes < result.frameBytes) {
    while (parts[part].iov_len == 0) ++part;
    msghdr message{};
    message.msg_iov = parts + part;
    message.msg_iovlen = static_cast<size_t>(2 - part);
    const ssize_t n = sendmsg(sock, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      sutl_LogErrno(sutl_LogLevel::kError, kTag, "Socket Sender:");
      result.outcome = ReplySend::kFailed;
      return result;
    }
    if (n <= 0) {
      if (!WaitFor(sock, POLLOUT, deadline)) {
        result.outcome = ReplySend::kTimedOut;
        return result;
      }
      continue;
    }
    result.sentBytes += static_cast<size_t>(n);
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      const size_t taken = std::min(left, parts[part].iov_len);
      parts[part].iov_base = static_cast<unsigned char*>(parts[part].iov_base) + taken;
      parts[part].iov_len -= taken;
      left -= taken;
      if (parts[part].iov_len == 0 && left > 0) ++part;
    }
  }
  return result;
}

// What an operator can do about a failed accept.
const char* AcceptAdvice(int error) {
  switch (error) {
    case EMFILE: return "raise the stager's open file limit (ulimit -n)";
    case ENFILE: return "raise the system's open file limit (fs.file-max) or end programs that hold many files";
    case ENOBUFS:
    case ENOMEM: return "free memory on this host";
    default: return "nothing to do unless it goes on";
  }
}

// The listening sockets of an engine on a bare staging store; a failure is reported by the helper and
// leaves both closed, so that Start refuses.
sutl_ListenPair OpenListenPair(int queryPort1, int queryPort2) {
  sutl_ListenPair pair{-1, -1};
  sutl_ListenFailure failure{};
  if (!sutl_OpenListenPair(nullptr, static_cast<uint16_t>(queryPort1), static_cast<uint16_t>(queryPort2), pair,
                           failure)) {
    return {-1, -1};
  }
  return pair;
}

}  // namespace

// The query thread: its connections, its pairing and its reply buffers. Only the query thread uses it.
class suts_StgQueryEngine::QueryThread final : private sutl_FrameWaiter {
 public:
  explicit QueryThread(suts_StgQueryEngine& queryEngine) : engine(queryEngine) {}
  QueryThread(const QueryThread&) = delete;
  QueryThread& operator=(const QueryThread&) = delete;

  // Serves clients until a listening socket is unusable (reported) or the engine stops (quietly);
  // closes every connection it holds before it returns.
  void Run();

 private:
  enum class Accepted { kOne, kNone, kFailed };

  bool Stopping();
  // Reports a failed accept unless the engine is stopping, which is the quiet way the thread ends.
  void ReportAcceptFailure();
  // Counts a failed accept that is retried, and reports it when no report went out for a while.
  void CountAcceptFailure(int error);
  // Whether the listening sockets rest after a failed accept.
  bool AcceptsResting() const { return Clock::now() < acceptsResume; }
  // Accepts one connection from listenSock and registers it; kNone when none is waiting, the accepts
  // rest after a failure, or the engine is stopping (the connection is then closed).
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
  // Serves one request of pair within the stall time. false when the pair ends.
  bool ServeOne(const ClientPair& pair);
  // The receive's wait for the rest of a request: until the request's turn ends.
  bool WaitReadable(int sock) override { return WaitFor(sock, POLLIN, turnEnd); }
  void Close(int sock);
  void CloseAll();
  int PollTimeoutMs();

  suts_StgQueryEngine& engine;
  suts_StgQueryPairing pairing;
  std::vector<ClientPair> pairs;  // in the order they were paired
  sutl_FrameBytes request;        // receives each request
  sutl_FrameBuffer reply;         // holds each reply, sent in one write
  suts_StgQueryAnswerer answerer;
  Clock::time_point turnEnd;        // when the request being served must have its reply sent
  Clock::time_point acceptsResume;  // the listening sockets are not polled before it
  Clock::time_point lastAcceptReport;
  bool acceptReported = false;  // whether lastAcceptReport is set
};

bool suts_StgQueryEngine::QueryThread::Stopping() {
  sutl_MutexLock hold(engine.pairMutex);
  return engine.stopping;
}

void suts_StgQueryEngine::QueryThread::ReportAcceptFailure() {
  const int failure = errno;
  if (!Stopping()) {
    errno = failure;
    sutl_LogErrno(sutl_LogLevel::kError, kTag, " Accept failed:");
  }
}

void suts_StgQueryEngine::QueryThread::CountAcceptFailure(int error) {
  suts_stgMetrics.queries.acceptFailures.Add();
  const Clock::time_point now = Clock::now();
  if (acceptReported && now - lastAcceptReport < std::chrono::milliseconds(kAcceptReportIntervalMs)) return;
  acceptReported = true;
  lastAcceptReport = now;
  sutl_Log(sutl_LogLevel::kWarning, kTag,
           "Query: a query connection could not be accepted: %s; the query thread goes on and retries (%" PRIu64
           " failed accepts so far, counted in stager_query_accept_failures_total; this line repeats at most once a "
           "minute); %s\n",
           strerror(error), suts_stgMetrics.queries.acceptFailures.Get(), AcceptAdvice(error));
}

void suts_StgQueryEngine::QueryThread::Close(int sock) {
  sutl_MutexLock hold(engine.pairMutex);
  std::vector<int>& live = engine.liveSockets;
  live.erase(std::remove(live.begin(), live.end(), sock), live.end());
  close(sock);
}

void suts_StgQueryEngine::QueryThread::CloseAll() {
  for (const ClientPair& pair : pairs) {
    Close(pair.requestSock);
    Close(pair.replySock);
  }
  pairs.clear();
  std::vector<suts_StgQueryPairing::Waiting> waiting;
  pairing.TakeAll(&waiting);
  for (const suts_StgQueryPairing::Waiting& w : waiting) Close(w.sock);
}

suts_StgQueryEngine::QueryThread::Accepted suts_StgQueryEngine::QueryThread::AcceptOne(int listenSock,
                                                                                       uint32_t* address, int* sock) {
  while (!AcceptsResting()) {
    sockaddr_in peer;
    const int accepted = sutl_AcceptRetrying(listenSock, &peer);
    if (accepted < 0) {
      const int error = errno;
      const sutl_AcceptError kind = sutl_ClassifyAcceptError(error);
      if (kind == sutl_AcceptError::kNoneWaiting) return Accepted::kNone;
      if (kind == sutl_AcceptError::kInterrupted) continue;
      if (kind == sutl_AcceptError::kListenerBroken) {
        ReportAcceptFailure();
        return Accepted::kFailed;
      }
      CountAcceptFailure(error);
      if (kind == sutl_AcceptError::kOutOfResources) {
        acceptsResume = Clock::now() + std::chrono::milliseconds(kAcceptRestMs);
      }
      continue;
    }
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
  return Accepted::kNone;
}

bool suts_StgQueryEngine::QueryThread::AcceptRequests() {
  for (;;) {
    uint32_t address;
    int sock;
    const Accepted accepted = AcceptOne(engine.listenSock1, &address, &sock);
    if (accepted != Accepted::kOne) return accepted == Accepted::kNone;
    SetNonBlocking(sock);
    pairing.AddRequest(sock, address, Clock::now() + std::chrono::milliseconds(engine.limits.pairingMs));
  }
}

bool suts_StgQueryEngine::QueryThread::AcceptReplies() {
  for (;;) {
    if (!AcceptRequests()) return false;
    uint32_t address;
    int sock;
    const Accepted accepted = AcceptOne(engine.listenSock2, &address, &sock);
    if (accepted != Accepted::kOne) return accepted == Accepted::kNone;
    PairReply(sock, address);
  }
}

void suts_StgQueryEngine::QueryThread::PairReply(int sock, uint32_t address) {
  const std::string client = sutl_AddressText(address);
  if (suts_StgPeerHasClosed(sock)) {
    sutl_Log(sutl_LogLevel::kWarning, kTag,
             "Query: reply connection from %s dropped: the client had closed it already\n", client.c_str());
    Close(sock);
    return;
  }
  std::vector<int> closed;
  const int partner = pairing.TakePartner(address, &closed);
  for (int gone : closed) Close(gone);
  if (partner < 0 && ReplaceClosedReply(sock, address)) return;
  if (partner < 0) {
    sutl_Log(sutl_LogLevel::kWarning, kTag,
             "Query: reply connection from %s dropped: no request connection from that address waits for it; "
             "connect the request port first\n",
             client.c_str());
    Close(sock);
    return;
  }
  SetNonBlocking(sock);
  pairs.push_back(ClientPair{partner, sock, address});
}

// A reply connection can be accepted and paired before its client closes it; the client's next reply
// connection then belongs with the request connection that is still open, whatever the order in which
// the query thread happened to see the two.
bool suts_StgQueryEngine::QueryThread::ReplaceClosedReply(int sock, uint32_t address) {
  for (ClientPair& pair : pairs) {
    if (pair.address != address || !suts_StgPeerHasClosed(pair.replySock) || suts_StgPeerHasClosed(pair.requestSock)) {
      continue;
    }
    Close(pair.replySock);
    SetNonBlocking(sock);
    pair.replySock = sock;
    return true;
  }
  return false;
}

void suts_StgQueryEngine::QueryThread::CloseExpired() {
  std::vector<suts_StgQueryPairing::Waiting> expired;
  pairing.TakeExpired(Clock::now(), &expired);
  for (const suts_StgQueryPairing::Waiting& w : expired) {
    sutl_Log(sutl_LogLevel::kWarning, kTag,
             "Query: request connection from %s closed: no reply connection from that address within %d ms\n",
             sutl_AddressText(w.address).c_str(), engine.limits.pairingMs);
    Close(w.sock);
  }
}

int suts_StgQueryEngine::QueryThread::PollTimeoutMs() {
  Clock::time_point deadline;
  const bool pairingWaits = pairing.NextDeadline(&deadline);
  if (AcceptsResting()) return MillisUntil(pairingWaits ? std::min(deadline, acceptsResume) : acceptsResume);
  return pairingWaits ? MillisUntil(deadline) : -1;
}

bool suts_StgQueryEngine::QueryThread::ServeOne(const ClientPair& pair) {
  turnEnd = Clock::now() + std::chrono::milliseconds(engine.limits.stallMs);
  const int received = sutl_TCPSockRecvFrame(pair.requestSock, request, *this);
  if (received == kFrameGivenUp) {
    sutl_Log(sutl_LogLevel::kWarning, kTag,
             "Query: client %s sent only part of a request within %d ms; its connections are closed\n",
             sutl_AddressText(pair.address).c_str(), engine.limits.stallMs);
    return false;
  }
  if (received != 1) return false;
  const uint64_t startNanos = sutl_MonotonicNanos();
  if (request.numBytes == 0) {
    sutl_Log(sutl_LogLevel::kWarning, kTag, "%s", kTerminationMessage);
    return false;
  }
  suts_StgRangeQuery query;
  switch (suts_StgDecodeQueryRequest(request, *engine.spec, query)) {
    case suts_QueryRequestKind::kOtherType: return true;
    case suts_QueryRequestKind::kTruncated:
      sutl_Log(sutl_LogLevel::kWarning, kTag, "%s", kTruncatedQueryWarning);
      return false;
    case suts_QueryRequestKind::kRangeQuery: break;
  }
  if (request.numBytes > 0) {
    sutl_Log(sutl_LogLevel::kWarning, kTag, "%s", kExcessDataWarning);
  }
  const uint64_t matches = answerer.Answer(engine.source, *engine.spec, query, reply);
  query.key.Free();
  const ReplySend sent = SendReply(pair.replySock, reply, turnEnd);
  suts_stgMetrics.queries.recordsReturned.Add(matches);
  suts_stgMetrics.queries.duration.Observe(sutl_MonotonicNanos() - startNanos);
  suts_stgMetrics.queries.served.Add();
  if (sent.outcome == ReplySend::kSent) return true;
  // Whatever the client still sent is dropped with its connections.
  const std::string client = sutl_AddressText(pair.address);
  if (sent.outcome == ReplySend::kTimedOut) {
    sutl_Log(sutl_LogLevel::kWarning, kTag,
             "Query: client %s read nothing of its reply for %d ms; its connections are closed\n", client.c_str(),
             engine.limits.stallMs);
    sutl_Log(sutl_LogLevel::kWarning, kTag,
             "Query: the reply to client %s was not sent in full within %d ms (%zu of %zu bytes sent); a client "
             "must read each reply as it comes\n",
             client.c_str(), engine.limits.stallMs, sent.sentBytes, sent.frameBytes);
  } else {
    sutl_Log(sutl_LogLevel::kWarning, kTag,
             "Query: the reply to client %s could not be sent; its connections are closed and its waiting "
             "requests dropped\n",
             client.c_str());
  }
  return false;
}

void suts_StgQueryEngine::QueryThread::Run() {
  if (engine.listenSock1 < 0 || engine.listenSock2 < 0 || engine.wake.ReadFd() < 0) {
    errno = EBADF;
    ReportAcceptFailure();
    return;
  }
  // Accepts never block: the poll says when to accept, and the queues are emptied until EAGAIN.
  for (int sock : {engine.listenSock1, engine.listenSock2}) SetNonBlocking(sock);
  std::vector<pollfd> fds;
  for (;;) {
    // While the accepts rest, the listening sockets are left out (poll ignores a negative descriptor);
    // the poll's time-out ends the rest.
    const bool accepting = !AcceptsResting();
    fds.assign({{engine.wake.ReadFd(), POLLIN, 0},
                {accepting ? engine.listenSock1 : -1, POLLIN, 0},
                {accepting ? engine.listenSock2 : -1, POLLIN, 0}});
    for (const ClientPair& pair : pairs) fds.push_back({pair.requestSock, POLLIN, 0});
    if (poll(fds.data(), fds.size(), PollTimeoutMs()) < 0 && errno != EINTR) {
      sutl_LogErrno(sutl_LogLevel::kError, kTag, "Query poll failed:");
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

suts_StgQueryEngine::suts_StgQueryEngine(suts_Stager* owner, const suts_tsspec* recordSpec,
                                         const sutl_ListenPair& listening)
    : suts_StgQueryEngine(owner->QuerySource(), recordSpec, listening, kQueryDefaultLimits) {}

suts_StgQueryEngine::suts_StgQueryEngine(const suts_StgQuerySource& parts, const suts_tsspec* recordSpec, int port1,
                                         int port2, const suts_StgQueryLimits& bounds)
    : suts_StgQueryEngine(parts, recordSpec, OpenListenPair(port1, port2), bounds) {}

suts_StgQueryEngine::suts_StgQueryEngine(const suts_StgQuerySource& parts, const suts_tsspec* recordSpec,
                                         const sutl_ListenPair& listening, const suts_StgQueryLimits& bounds)
    : listenSock1(listening.sock1), listenSock2(listening.sock2), spec(recordSpec), limits(bounds), source(parts) {
  if (!wake.IsOpen()) sutl_LogErrno(sutl_LogLevel::kError, "TMain", "Query wake pipe failed:");
}

bool suts_StgQueryEngine::Start() {
  threadStarted =
      sutl_StartThread("query", queryThread, sutl_RunMember<suts_StgQueryEngine, &suts_StgQueryEngine::Loop>, this);
  return threadStarted;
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
  wake.Wake();
  if (threadStarted) pthread_join(queryThread, nullptr);
  for (int fd : {listenSock1, listenSock2}) {
    if (fd >= 0) close(fd);
  }
}

uint16_t suts_StgQueryEngine::BoundPort1() const { return sutl_BoundPort(listenSock1); }

uint16_t suts_StgQueryEngine::BoundPort2() const { return sutl_BoundPort(listenSock2); }

void suts_StgQueryEngine::Loop() { QueryThread(*this).Run(); }
