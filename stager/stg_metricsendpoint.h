// The metrics endpoint: a small HTTP/1.1 server on a thread of its own that answers GET (and HEAD) of
// /metrics (the text exposition format), /-/ready (200 while the stager takes its feed, 503 otherwise)
// and /-/healthy. It serves one connection at a time, one request per connection, and no client holds
// it longer than the request and response time limits; it only reads the metrics' atomics, so it
// never holds up another thread.
#pragma once

#include <pthread.h>

#include "utl_httprequest.h"
#include "utl_httpresponse.h"
#include "uts_stgmetrics.h"

// Time a client has to send its request head, and then to take the response.
constexpr int kMetricsRequestTimeoutMillis = 5000;
constexpr int kMetricsResponseTimeoutMillis = 5000;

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
  bool Listen(const char* address, unsigned short port);
  // The port listened on (0 before Listen).
  unsigned short BoundPort() const;
  // Starts the serving thread. Requires: Listen succeeded; called once.
  void Start();
  // Wakes the thread, waits for it to end (after the connection it serves, if any) and closes the
  // listening socket. A second call does nothing.
  void Stop();

  // Listens at address:port (address null: any) and starts the thread; on failure prints
  // "TMain: Cannot start: metrics port PORT cannot be bound (...)..." and returns false.
  bool Open(const char* address, unsigned short port);

  // The answer to a well-formed request (public for tests).
  sutl_HttpResponse Answer(const sutl_HttpRequest& request) const;

 private:
  static void* Run(void* endpoint);
  void Serve(int sock) const;

  const suts_StgMetrics& metrics;
  int listenSock;  // -1 when not open
  int wakeRead;    // the thread polls it beside listenSock; written once by Stop
  int wakeWrite;
  pthread_t thread;  // valid while running
  bool running;      // Start and Stop only (the owning thread)
};
