// The metrics endpoint's thread: poll for a connection or the stop, read one request head within its
// time limit, answer it (400 and a close for anything malformed or too large), close the connection.
#include "stg_metricsendpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "stager_version.h"
#include "stg_processmetrics.h"
#include "utl_clock.h"
#include "utl_socket.h"

namespace {

constexpr char kTextType[] = "text/plain; charset=utf-8";
// After a refused request, how long unread request bytes are drained before the close, so that the
// peer gets the 400 rather than a reset.
constexpr int kDrainMillis = 1000;
constexpr int kAcceptRetryMillis = 1000;  // the pause after a failed accept (e.g. out of descriptors)

// Half-closes sock, reads and drops what the peer still sends (for at most kDrainMillis), then closes.
void LingeringClose(int sock) {
  // Only the sending side ends here; the receiving side stays open so that the loop below can
  // still take in what the peer sends.
  shutdown(sock, SHUT_WR);
  const long deadline = sutl_MonotonicMillis() + kDrainMillis;
  char sink[4096];
  // The wait is recomputed from one fixed deadline, so a peer that trickles bytes cannot extend
  // it: if data arrives after 300 ms, the next poll waits at most 700 ms.
  for (long left = kDrainMillis; left > 0; left = deadline - sutl_MonotonicMillis()) {
    pollfd waiting = {sock, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
    // Zero means the peer has closed too, and a negative result is an error; both end the
    // draining. MSG_DONTWAIT keeps recv from blocking if the readiness poll reported is gone.
    if (recv(sock, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
  close(sock);
}

sutl_HttpResponse Text(int status, const char* text) { return {status, kTextType, "", text}; }

}  // namespace

suts_StgMetricsEndpoint::suts_StgMetricsEndpoint(const suts_StgMetrics& m)
    : metrics(m), listenSock(-1), wakeRead(-1), wakeWrite(-1), thread(), running(false) {}

suts_StgMetricsEndpoint::~suts_StgMetricsEndpoint() {
  // The thread must be joined before listenSock is closed, because Run polls and accepts on that
  // descriptor.
  Stop();
  if (listenSock >= 0) close(listenSock);
}

bool suts_StgMetricsEndpoint::Listen(const char* address, unsigned short port) {
  listenSock = sutl_OpenListenSocket(address, port);
  return listenSock >= 0;
}

unsigned short suts_StgMetricsEndpoint::BoundPort() const { return sutl_BoundPort(listenSock); }

bool suts_StgMetricsEndpoint::Open(const char* address, unsigned short port) {
  if (!Listen(address, port)) {
    fprintf(stderr,
            "TMain: Cannot start: metrics port %u at %s cannot be bound (%s); free it or name another port, then "
            "run the same command again\n",
            port, address != nullptr ? address : "any address", strerror(errno));
    return false;
  }
  Start();
  return true;
}

void suts_StgMetricsEndpoint::Start() {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    perror("Metrics endpoint: pipe failed:");
    return;
  }
  wakeRead = pipeEnds[0];
  wakeWrite = pipeEnds[1];
  // If this fails, running stays false while the pipe stays open, so Stop skips the join but still
  // closes both ends. The error is the return value, not errno.
  const int error = pthread_create(&thread, nullptr, Run, this);
  if (error != 0) {
    fprintf(stderr, "Metrics endpoint: thread start failed: %s\n", strerror(error));
    return;
  }
  running = true;
}

void suts_StgMetricsEndpoint::Stop() {
  if (running) {
    const char stop = 1;
    // Run never reads this byte, so wakeRead stays readable: a stop written while a connection is
    // being served is seen at the next poll.
    while (write(wakeWrite, &stop, 1) < 0 && errno == EINTR) {
    }
    pthread_join(thread, nullptr);
    running = false;
  }
  if (wakeRead >= 0) close(wakeRead);
  if (wakeWrite >= 0) close(wakeWrite);
  // Resetting to -1 keeps a second Stop, such as the destructor's, from closing descriptor numbers
  // that may since have been reused.
  wakeRead = wakeWrite = -1;
}

void* suts_StgMetricsEndpoint::Run(void* arg) {
  const suts_StgMetricsEndpoint& endpoint = *static_cast<const suts_StgMetricsEndpoint*>(arg);
  for (;;) {
    pollfd waiting[2] = {{endpoint.wakeRead, POLLIN, 0}, {endpoint.listenSock, POLLIN, 0}};
    const int ready = poll(waiting, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      perror("Metrics endpoint: poll failed:");
      return nullptr;
    }
    // The wake pipe is checked before the listening socket, so a stop wins over a connection that
    // is already waiting.
    if (waiting[0].revents != 0) return nullptr;
    if (waiting[1].revents == 0) continue;
    const int sock = sutl_AcceptRetrying(endpoint.listenSock, nullptr);
    if (sock < 0) {
      // The client gave up before it was accepted, which says nothing about this process, so no
      // message or pause is needed.
      if (errno == ECONNABORTED) continue;
      perror("Metrics endpoint: accept failed:");
      pollfd wake = {endpoint.wakeRead, POLLIN, 0};
      // The unaccepted connection can keep listenSock readable, so retrying at once would spin.
      // Waiting on the wake pipe instead of sleeping lets a stop cut the pause short.
      if (poll(&wake, 1, kAcceptRetryMillis) > 0) return nullptr;
      continue;
    }
    endpoint.Serve(sock);
  }
}

void suts_StgMetricsEndpoint::Serve(int sock) const {
  sutl_HttpRequest request;
  switch (sutl_HttpReadRequest(sock, kMetricsRequestTimeoutMillis, request)) {
    case kHttpRequestRead: {
      sutl_HttpResponse response = Answer(request);
      sutl_HttpSendResponse(sock, response, request.method == "HEAD", kMetricsResponseTimeoutMillis);
      close(sock);
      return;
    }
    case kHttpMalformed:
    case kHttpTooLarge:
      sutl_HttpSendResponse(sock, Text(400, "Bad request\n"), false, kMetricsResponseTimeoutMillis);
      LingeringClose(sock);
      return;
    case kHttpTimedOut:
    // No complete request arrived, so the connection is closed without a response.
    case kHttpClosed: close(sock); return;
  }
}

sutl_HttpResponse suts_StgMetricsEndpoint::Answer(const sutl_HttpRequest& request) const {
  // The method is checked before the path, so a POST to an unknown path gets 405, not 404.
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
    suts_StgWriteProcessMetrics(out);
    return {200, kExpositionContentType, "", out.Text()};
  }
  if (request.path == "/-/ready") {
    // Relaxed order is enough because only the flag's own value matters; no other data is read on
    // the strength of it.
    if (metrics.readyState.load(std::memory_order_relaxed) == kStgReady) return Text(200, "Stager is Ready.\n");
    return Text(503, "Stager is not ready.\n");
  }
  // No metric is consulted, so this answer shows only that the endpoint's thread is serving, even
  // while /-/ready gives 503.
  if (request.path == "/-/healthy") return Text(200, "Stager is Healthy.\n");
  return Text(404, "Not found: the paths are /metrics, /-/ready and /-/healthy\n");
}
