// The metrics endpoint: a small HTTP/1.1 server on a thread of its own that answers GET (and HEAD) of
// /metrics (the text exposition format), /-/ready (200 while the stager takes its feed, 503 otherwise)
// and /-/healthy. One poll loop serves up to kMetricsMaxConnections connections at once, one request
// per connection, each within its own time limits, so no client can delay the answer to another; it
// only reads the metrics' atomics, so it never holds up another thread.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "utl_httprequest.h"
#include "utl_httpresponse.h"
#include "utl_wakepipe.h"
#include "uts_stgmetrics.h"

// Time a client has to send its request head, and then to take the response.
constexpr int kMetricsRequestTimeoutMillis = 5000;
constexpr int kMetricsResponseTimeoutMillis = 5000;
// The most connections open at once. A connection accepted past it closes the oldest one that is not
// being sent its answer (still sending its request head, or refused), or the oldest of all when every
// one is being answered, so that idle clients can never keep a scrape out.
constexpr size_t kMetricsMaxConnections = 256;

class suts_StgMetricsEndpoint {
 public:
  explicit suts_StgMetricsEndpoint(const suts_StgMetrics& metrics);
  // Stops the thread when it runs.
  ~suts_StgMetricsEndpoint();
  suts_StgMetricsEndpoint(const suts_StgMetricsEndpoint&) = delete;
  suts_StgMetricsEndpoint& operator=(const suts_StgMetricsEndpoint&) = delete;

  // Opens the listening socket on address (dotted IPv4; null = any) and port (0 = a free one) with the
  // program's one listening-socket helper. Returns false, with errno set and nothing left open, after
  // the helper's message, when it cannot.
  [[nodiscard]] bool Listen(const char* address, unsigned short port);
  // The port listened on (0 before Listen).
  unsigned short BoundPort() const;
  // Starts the serving thread, with a listening queue of kMetricsMaxConnections. Returns false, after a
  // line that names what failed, when the listening socket's queue or mode, the wake pipe or the thread
  // cannot be set up; nothing is left running then.
  // Requires: Listen succeeded; called once.
  [[nodiscard]] bool Start();
  // Wakes the thread, waits for it to end (it closes every open connection at once) and closes the
  // listening socket. A second call does nothing.
  void Stop();

  // Listens at address:port (address null: any) and starts the thread; on failure prints
  // "TMain: Cannot start: metrics port PORT cannot be bound (...)..." or
  // "TMain: Cannot start: the metrics endpoint cannot be started; ..." and returns false.
  [[nodiscard]] bool Open(const char* address, unsigned short port);

  // Failed accepts (out of descriptors or memory): after each the endpoint pauses accepting for a
  // moment, serving the connections it has, and then tries again. Any thread.
  uint64_t AcceptFailures() const { return acceptFailures.Get(); }

  // The answer to a well-formed request (public for tests).
  sutl_HttpResponse Answer(const sutl_HttpRequest& request) const;

  // Test hook: the send buffer size (SO_SNDBUF) set on every accepted connection, so that a test can
  // make an answer larger than what the kernel takes at once. Requires: before Start.
  void TEST_SetSendBufferBytes(int bytes) { sendBufferBytes = bytes; }

 private:
  void Loop();  // the endpoint thread's body

  const suts_StgMetrics& metrics;
  int listenSock;                  // -1 when not open; non-blocking once started
  sutl_WakePipe wake;              // the thread polls it beside listenSock; woken once, by Stop
  pthread_t thread;                // valid while running
  bool running;                    // Start and Stop only (the owning thread)
  int sendBufferBytes;             // 0: the kernel's own; set before Start, read by the endpoint thread
  suts_StgCounter acceptFailures;  // written by the endpoint thread; read by any thread
};
