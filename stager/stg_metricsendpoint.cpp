// The metrics endpoint's thread: one poll loop over the wake pipe, the listening socket and every open
// connection. Each connection's request head is read as it arrives, its answer (400 and a lingering
// close for anything malformed or too large) is written as the socket takes it, and the connection is
// closed; each has its own deadlines, so a slow, silent or non-reading client spends only its own time.
#include "stg_metricsendpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "stager_version.h"
#include "stg_processmetrics.h"
#include "utl_clock.h"
#include "utl_log.h"
#include "utl_socket.h"
#include "utl_thread.h"

namespace {

// The thread tag of the serving thread's lines; its start is reported by the main thread, as TMain.
constexpr char kServingTag[] = "TMet";

constexpr char kTextType[] = "text/plain; charset=utf-8";
// After a refused request, how long unread request bytes are drained before the close, so that the
// peer gets the 400 rather than a reset.
constexpr int kDrainMillis = 1000;
// How long accepting pauses after a failed accept (e.g. out of descriptors); the open connections are
// served meanwhile.
constexpr int kAcceptRetryMillis = 100;
constexpr size_t kDrainChunkBytes = 4096;
// The listening queue: long enough for a burst of connections up to the cap, so that none of them has
// its connection request dropped (and retried by its client a second later) while the loop catches up.
constexpr int kListenQueue = static_cast<int>(kMetricsMaxConnections);

sutl_HttpResponse Text(int status, const char* text) { return {status, kTextType, "", text}; }

enum class Phase {
  kReadingHead,    // until the head's empty line; deadline kMetricsRequestTimeoutMillis after the accept
  kSendingAnswer,  // deadline kMetricsResponseTimeoutMillis after the head arrived
  kDraining,       // after a refusal and a half-close: what the peer still sends is read and dropped
  kClosed,         // the socket is closed; removed from the set before the next poll
};

// What follows the last byte of an answer.
enum class AfterAnswer { kClose, kDrain };

// One accepted connection; endpoint thread only. Invariants:
// 1. sock is open (and non-blocking) exactly when phase is not kClosed.
// 2. In kSendingAnswer, sent < answer.size().
struct Connection {
  int sock;
  Phase phase;
  long deadline;  // monotonic milliseconds; the connection is closed when it passes
  sutl_HttpHeadReader reader;
  std::string answer;  // the response bytes, from kSendingAnswer on
  size_t sent;         // bytes of answer sent
  AfterAnswer after;
};

void Close(Connection& c) {
  close(c.sock);
  c.sock = -1;
  c.phase = Phase::kClosed;
}

// Sends what the socket takes of the answer; after its last byte, closes or starts draining.
void SendSome(Connection& c, long now) {
  while (c.sent < c.answer.size()) {
    const ssize_t n = send(c.sock, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      Close(c);
      return;
    }
    c.sent += static_cast<size_t>(n);
  }
  if (c.after == AfterAnswer::kClose) {
    Close(c);
    return;
  }
  shutdown(c.sock, SHUT_WR);
  c.phase = Phase::kDraining;
  c.deadline = now + kDrainMillis;
}

void StartAnswer(Connection& c, std::string answer, AfterAnswer after, long now) {
  c.phase = Phase::kSendingAnswer;
  c.deadline = now + kMetricsResponseTimeoutMillis;
  c.answer = std::move(answer);
  c.sent = 0;
  c.after = after;
  SendSome(c, now);
}

// Reads and drops what the peer has sent; closes at its end.
void DrainSome(Connection& c) {
  char sink[kDrainChunkBytes];
  for (;;) {
    const ssize_t n = recv(c.sock, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      Close(c);
      return;
    }
  }
}

// The loop's state, on the endpoint thread's stack: the open connections in the order they were
// accepted, and the pause in accepting after a failure.
class ServingLoop {
 public:
  ServingLoop(const suts_StgMetricsEndpoint& e, int listen, int wake, int sendBuffer, suts_StgCounter& failures)
      : endpoint(e), listenSock(listen), wakeRead(wake), sendBufferBytes(sendBuffer), acceptFailures(failures) {}

  // Serves until the wake pipe is written (or poll fails), then closes every connection.
  void Run();

 private:
  void Progress(Connection& c, long now);
  void AcceptWaiting(long now);
  void MakeRoom();

  const suts_StgMetricsEndpoint& endpoint;
  const int listenSock;
  const int wakeRead;
  const int sendBufferBytes;
  suts_StgCounter& acceptFailures;
  std::vector<std::unique_ptr<Connection>> open;  // at most kMetricsMaxConnections, oldest first
  std::vector<pollfd> waiting;                    // the wake pipe, the listening socket, then open
  long acceptResumes = 0;                         // monotonic milliseconds; the listening socket is not polled before
  uint64_t failuresBefore = 0;                    // acceptFailures when the current run of failed accepts began
  bool acceptFailing = false;                     // an accept failed and none has succeeded since
};

void ServingLoop::Run() {
  for (;;) {
    long now = sutl_MonotonicMillis();
    const bool accepting = now >= acceptResumes;
    long wakeAt = accepting ? -1 : acceptResumes;
    waiting.clear();
    waiting.push_back({wakeRead, POLLIN, 0});
    waiting.push_back({accepting ? listenSock : -1, POLLIN, 0});  // poll skips a negative descriptor
    for (const std::unique_ptr<Connection>& c : open) {
      waiting.push_back({c->sock, static_cast<short>(c->phase == Phase::kSendingAnswer ? POLLOUT : POLLIN), 0});
      if (wakeAt < 0 || c->deadline < wakeAt) wakeAt = c->deadline;
    }
    const int timeout = wakeAt < 0 ? -1 : static_cast<int>(std::max(0L, wakeAt - now));
    const int ready = poll(waiting.data(), waiting.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      sutl_LogErrno(sutl_LogLevel::kError, kServingTag, "Metrics endpoint: poll failed:");
      break;
    }
    if (waiting[0].revents != 0) break;
    now = sutl_MonotonicMillis();
    for (size_t i = 0; i < open.size(); ++i) {
      Connection& c = *open[i];
      if (waiting[i + 2].revents != 0) Progress(c, now);
      if (c.phase != Phase::kClosed && now >= c.deadline) Close(c);
    }
    open.erase(std::remove_if(open.begin(), open.end(),
                              [](const std::unique_ptr<Connection>& c) { return c->phase == Phase::kClosed; }),
               open.end());
    if (waiting[1].revents != 0) AcceptWaiting(now);
  }
  for (const std::unique_ptr<Connection>& c : open) Close(*c);
}

void ServingLoop::Progress(Connection& c, long now) {
  switch (c.phase) {
    case Phase::kReadingHead: {
      sutl_HttpRequest request;
      switch (c.reader.Receive(c.sock, request)) {
        case kHttpHeadIncomplete: return;
        case kHttpRequestRead:
          StartAnswer(c, sutl_HttpResponseBytes(endpoint.Answer(request), request.method == "HEAD"),
                      AfterAnswer::kClose, now);
          return;
        case kHttpMalformed:
        case kHttpTooLarge:
          StartAnswer(c, sutl_HttpResponseBytes(Text(400, "Bad request\n"), false), AfterAnswer::kDrain, now);
          return;
        case kHttpClosed: Close(c); return;
      }
      return;
    }
    case Phase::kSendingAnswer: SendSome(c, now); return;
    case Phase::kDraining: DrainSome(c); return;
    case Phase::kClosed: return;
  }
}

// Takes the connections waiting on the listening socket (at most kMetricsMaxConnections at a time).
void ServingLoop::AcceptWaiting(long now) {
  for (size_t taken = 0; taken < kMetricsMaxConnections;) {
    const int sock = accept4(listenSock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock < 0) {
      // A connection that went away before it was taken, or a signal: the next is taken at once. Any
      // other failure, a broken listening socket included, pauses accepting and is retried.
      const sutl_AcceptError kind = sutl_ClassifyAcceptError(errno);
      if (kind == sutl_AcceptError::kNoneWaiting) return;
      if (kind == sutl_AcceptError::kInterrupted || kind == sutl_AcceptError::kConnectionLost) continue;
      if (!acceptFailing) {
        sutl_LogErrno(sutl_LogLevel::kError, kServingTag, "Metrics endpoint: accept failed:");
        failuresBefore = acceptFailures.Get();
        acceptFailing = true;
      }
      acceptFailures.Add();
      acceptResumes = now + kAcceptRetryMillis;
      return;
    }
    if (acceptFailing) {
      sutl_Log(sutl_LogLevel::kWarning, kServingTag,
               "Metrics endpoint: accepting connections again after %lu failed accepts\n",
               static_cast<unsigned long>(acceptFailures.Get() - failuresBefore));
      acceptFailing = false;
    }
    if (sendBufferBytes > 0 && setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes) != 0) {
      sutl_LogErrno(sutl_LogLevel::kWarning, kServingTag, "Metrics endpoint: setting the send buffer failed:");
    }
    MakeRoom();
    open.push_back(std::unique_ptr<Connection>(
        new Connection{sock, Phase::kReadingHead, now + kMetricsRequestTimeoutMillis, {}, "", 0, AfterAnswer::kClose}));
    ++taken;
  }
}

// At the cap, closes the oldest connection not being sent its answer, else the oldest of all.
void ServingLoop::MakeRoom() {
  if (open.size() < kMetricsMaxConnections) return;
  auto victim = std::find_if(open.begin(), open.end(),
                             [](const std::unique_ptr<Connection>& c) { return c->phase != Phase::kSendingAnswer; });
  if (victim == open.end()) victim = open.begin();
  Close(**victim);
  open.erase(victim);
}

}  // namespace

suts_StgMetricsEndpoint::suts_StgMetricsEndpoint(const suts_StgMetrics& m)
    : metrics(m), listenSock(-1), thread(), running(false), sendBufferBytes(0) {}

suts_StgMetricsEndpoint::~suts_StgMetricsEndpoint() {
  // The thread must be joined before listenSock is closed, because Run polls and accepts on that
  // descriptor.
  Stop();
  if (listenSock >= 0) close(listenSock);
}

bool suts_StgMetricsEndpoint::Listen(const char* address, unsigned short port) {
  listenSock = sutl_OpenListenSocket(address, port, kListenQueue);
  return listenSock >= 0;
}

unsigned short suts_StgMetricsEndpoint::BoundPort() const { return sutl_BoundPort(listenSock); }

bool suts_StgMetricsEndpoint::Open(const char* address, unsigned short port) {
  if (!Listen(address, port)) {
    sutl_Log(sutl_LogLevel::kError, "TMain",
             "TMain: Cannot start: metrics port %u at %s cannot be bound (%s); free it or name another port, then "
             "run the same command again\n",
             port, address != nullptr ? address : "any address", strerror(errno));
    return false;
  }
  if (!Start()) {
    sutl_Log(sutl_LogLevel::kError, "TMain",
             "TMain: Cannot start: the metrics endpoint cannot be started (the line above says why); run the same "
             "command again\n");
    return false;
  }
  return true;
}

bool suts_StgMetricsEndpoint::Start() {
  const int flags = fcntl(listenSock, F_GETFL);
  if (flags < 0 || fcntl(listenSock, F_SETFL, flags | O_NONBLOCK) != 0) {
    sutl_LogErrno(sutl_LogLevel::kError, "TMain",
                  "Metrics endpoint: the listening socket cannot be made non-blocking:");
    return false;
  }
  if (!wake.IsOpen()) {
    sutl_LogErrno(sutl_LogLevel::kError, "TMain", "Metrics endpoint: pipe failed:");
    return false;
  }
  if (!sutl_StartThread("metrics endpoint", thread,
                        sutl_RunMember<suts_StgMetricsEndpoint, &suts_StgMetricsEndpoint::Loop>, this)) {
    return false;
  }
  running = true;
  return true;
}

void suts_StgMetricsEndpoint::Stop() {
  if (running) {
    wake.Wake();
    pthread_join(thread, nullptr);
    running = false;
  }
}

void suts_StgMetricsEndpoint::Loop() {
  ServingLoop loop(*this, listenSock, wake.ReadFd(), sendBufferBytes, acceptFailures);
  loop.Run();
}

sutl_HttpResponse suts_StgMetricsEndpoint::Answer(const sutl_HttpRequest& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    sutl_HttpResponse refusal = Text(405, "Only GET and HEAD are served\n");
    refusal.extraFields = "Allow: GET, HEAD\r\n";
    return refusal;
  }
  if (request.path == "/metrics") {
    sutl_Exposition out;
    metrics.Write(out);
    out.Family("stager_build_info", "gauge", "Always 1; the version label names the running build");
    out.Sample("stager_build_info", (std::string("version=\"") + kStagerVersion + "\"").c_str(), uint64_t{1});
    out.Family("stager_metrics_accept_failures_total", "counter",
               "Connections the metrics endpoint could not accept (out of descriptors or memory)");
    out.Sample("stager_metrics_accept_failures_total", "", acceptFailures.Get());
    suts_StgWriteProcessMetrics(out);
    return {200, kExpositionContentType, "", out.Text()};
  }
  if (request.path == "/-/ready") {
    if (metrics.readyState.load(std::memory_order_relaxed) == kStgReady) return Text(200, "Stager is Ready.\n");
    return Text(503, "Stager is not ready.\n");
  }
  if (request.path == "/-/healthy") return Text(200, "Stager is Healthy.\n");
  return Text(404, "Not found: the paths are /metrics, /-/ready and /-/healthy\n");
}
