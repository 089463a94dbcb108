// The metrics endpoint in this process on a loopback port: its paths as a real HTTP client (curl) sees
// them, its exposition checked by promtool, the 400 and close for malformed and oversized requests,
// and clients that cannot keep others out: silent ones, idle ones up to and past the connection cap,
// one that never reads its answer, and a failed accept.
#include "stg_metricsendpoint.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http_peers.h"
#include "scratch_dir.h"
#include "stager_version.h"
#include "utl_clock.h"
#include "utl_socket.h"

namespace {

constexpr int kGenerousSeconds = 60;
// What "at once" means for an answer: the endpoint takes milliseconds; a loaded machine gets the rest.
constexpr long kPromptMillis = 1000;
constexpr size_t kIdleConnections = 100;
const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\n";
const char kOk[] = "HTTP/1.1 200 OK\r\n";
const char kHealthyRequest[] = "GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n";
const char kMetricsRequest[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

// A loopback client socket, closed at the end of its scope.
class Client {
 public:
  Client() : sock(socket(AF_INET, SOCK_STREAM, 0)) { EXPECT_GE(sock, 0) << strerror(errno); }
  ~Client() {
    if (sock >= 0) close(sock);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept : sock(other.sock) { other.sock = -1; }

  [[nodiscard]] bool Connect(int port) const {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(sock, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
  }
  // The kernel's least receive buffer, so that little of an answer is taken before it is read.
  // Requires: before Connect.
  [[nodiscard]] bool SetLeastReceiveBuffer() const {
    const int least = 1;
    return setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &least, sizeof least) == 0;
  }
  [[nodiscard]] bool Send(const std::string& bytes) const {
    return send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether something (bytes or the close) arrives within timeoutMillis.
  [[nodiscard]] bool Readable(int timeoutMillis) const {
    pollfd waiting = {sock, POLLIN, 0};
    return poll(&waiting, 1, timeoutMillis) == 1;
  }
  // Everything received until the peer closes (empty if it does not within kGenerousSeconds).
  std::string ReceiveAll() const {
    std::string received;
    char buffer[4096];
    while (Readable(kGenerousSeconds * 1000)) {
      const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
      if (n <= 0) return received;
      received.append(buffer, static_cast<size_t>(n));
    }
    return "";
  }
  int Sock() const { return sock; }

 private:
  int sock;
};

// Descriptors open in this process: the endpoint's accepted connections are among them.
size_t OpenDescriptors() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  size_t count = 0;
  while (readdir(fds) != nullptr) ++count;
  closedir(fds);
  return count;
}

// Opens n idle connections (connected, nothing sent) and waits until the endpoint has accepted them
// all, so that what connects next meets an empty listening queue.
std::vector<Client> IdleConnections(int port, size_t n) {
  const size_t before = OpenDescriptors();
  std::vector<Client> idle(n);
  for (const Client& c : idle) EXPECT_TRUE(c.Connect(port)) << strerror(errno);
  const long deadline = sutl_MonotonicMillis() + kGenerousSeconds * 1000;
  while (OpenDescriptors() < before + 2 * n && sutl_MonotonicMillis() < deadline) sched_yield();
  EXPECT_GE(OpenDescriptors(), before + 2 * n) << "the endpoint did not accept every connection";
  return idle;
}

// A raw exchange and how long it took.
struct TimedExchange {
  RawExchange exchange;
  long millis;
};
TimedExchange TimedHttpExchange(int port, const std::string& request) {
  const long start = sutl_MonotonicMillis();
  RawExchange exchange = HttpExchange(port, request, kGenerousSeconds);
  return {exchange, sutl_MonotonicMillis() - start};
}

// The body of a complete response (after the empty line), or "" when there is none.
std::string Body(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

class MetricsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(SystemProgram("curl"), "") << "curl is needed; scripts/install-deps installs it";
    ASSERT_TRUE(endpoint.Listen("127.0.0.1", 0));
    port = endpoint.BoundPort();
    BeforeStart();
    ASSERT_TRUE(endpoint.Start());
  }
  virtual void BeforeStart() {}

  // A scrape of /-/healthy and of /metrics, each answered in full and promptly.
  void ExpectPromptScrape(const char* when) {
    SCOPED_TRACE(when);
    for (const char* request : {kHealthyRequest, kMetricsRequest}) {
      TimedExchange timed = TimedHttpExchange(port, request);
      EXPECT_TRUE(timed.exchange.closed) << request;
      EXPECT_EQ(timed.exchange.received.compare(0, sizeof kOk - 1, kOk), 0) << timed.exchange.received;
      EXPECT_LT(timed.millis, kPromptMillis) << request;
      RecordProperty(std::string(when) + (request == kHealthyRequest ? " healthy ms" : " metrics ms"),
                     std::to_string(timed.millis));
    }
  }

  ScratchDir dir;
  // Declared before the endpoint, which is built on it. Members are destroyed in reverse order, so
  // the metrics outlive the endpoint that refers to them.
  suts_StgMetrics metrics;
  suts_StgMetricsEndpoint endpoint{metrics};
  int port = 0;
};

TEST_F(MetricsEndpoint, PathsAnswerAsDocumented) {
  // Added after the endpoint has started, so the 42 in the reply shows that a scrape reads the
  // current counter.
  metrics.feed.recordsReceived.Add(42);
  HttpReply reply = CurlGet(dir, port, "/metrics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(SampleValue(reply.body, "stager_records_received_total"), 42);
  EXPECT_GT(SampleValue(reply.body, "process_resident_memory_bytes"), 0);
  EXPECT_GT(SampleValue(reply.body, "process_cpu_seconds_total"), 0);
  EXPECT_GT(SampleValue(reply.body, "process_open_fds"), 2);
  // The value is in Unix seconds. A time counted from boot would be far below this bound.
  EXPECT_GT(SampleValue(reply.body, "process_start_time_seconds"), 1.7e9);
  EXPECT_EQ(SampleValue(reply.body, "stager_build_info{version=\"" + std::string(kStagerVersion) + "\"}"), 1);

  std::string output;
  EXPECT_EQ(PromtoolCheckMetrics(dir, reply.body, output), 0) << output;
  EXPECT_EQ(output, "");

  struct Case {
    int32_t ready;
    int status;
  } readiness[] = {{kStgStarting, 503}, {kStgReady, 200}, {kStgStopping, 503}};
  // The state is stored directly, without a restart. The gauge must agree with the path: 503 goes
  // with 0 and 200 with 1, and /metrics is scraped in all three states.
  for (const Case& c : readiness) {
    metrics.readyState.store(c.ready);
    EXPECT_EQ(CurlGet(dir, port, "/-/ready").status, c.status) << c.ready;
    EXPECT_EQ(SampleValue(CurlGet(dir, port, "/metrics").body, "stager_ready"), c.status == 200 ? 1 : 0);
  }
  // The loop leaves the state at kStgStopping, so this 200 shows that health does not depend on
  // readiness.
  EXPECT_EQ(CurlGet(dir, port, "/-/healthy").status, 200);
  EXPECT_EQ(CurlGet(dir, port, "/metrics", HttpMethod::kHead).status, 200);
  EXPECT_EQ(CurlGet(dir, port, "/nothing").status, 404);

  RawExchange post = HttpExchange(port, "POST /metrics HTTP/1.1\r\nHost: x\r\n\r\n", kGenerousSeconds);
  EXPECT_EQ(post.received.compare(0, 33, "HTTP/1.1 405 Method Not Allowed\r\n"), 0) << post.received;
  // The leading line break ties the match to the start of a header line.
  EXPECT_NE(post.received.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
}

TEST_F(MetricsEndpoint, MalformedAndOversizedRequestsGet400AndAClose) {
  const std::string cases[] = {
      "garbage\r\n\r\n",
      "GET /metrics HTTP/1.1\r\n\r\n",  // no Host
      "GET /metrics HTTP/1.1\nHost: x\n\n",
      "GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n",
      "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
      "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'b') + "\r\n\r\n",
      "GET /" + std::string(9000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string(20000, '\0'),
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    RawExchange exchange = HttpExchange(port, request, kGenerousSeconds);
    EXPECT_TRUE(exchange.closed);
    // The sizeof counts the terminating NUL, hence the minus one: the 26 characters of the status
    // line are compared.
    EXPECT_EQ(exchange.received.compare(0, sizeof kBadRequest - 1, kBadRequest), 0) << exchange.received;
    EXPECT_NE(exchange.received.find("\r\nConnection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(CurlGet(dir, port, "/-/healthy").status, 200);
}

TEST_F(MetricsEndpoint, SilentClientIsDroppedAndOthersAreServed) {
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const long connecting = sutl_MonotonicMillis();  // the endpoint's accept comes later
  ASSERT_EQ(connect(silent, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(send(silent, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL), 23);  // and never the rest

  // Served while the silent client still has time to end its head.
  EXPECT_EQ(CurlGet(dir, port, "/-/healthy").status, 200);
  ExpectPromptScrape("beside a silent client");

  pollfd waiting = {silent, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, kGenerousSeconds * 1000), 1);
  EXPECT_GE(sutl_MonotonicMillis() - connecting, kMetricsRequestTimeoutMillis);  // not before its time
  char byte;
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0);  // closed without an answer
  close(silent);
}

TEST_F(MetricsEndpoint, IdleConnectionsDoNotDelayAScrape) {
  const std::vector<Client> idle = IdleConnections(port, kIdleConnections);
  EXPECT_EQ(CurlGet(dir, port, "/-/healthy").status, 200);
  ExpectPromptScrape("behind 100 idle connections");
}

TEST_F(MetricsEndpoint, PastTheCapTheOldestIdleConnectionIsClosed) {
  const long connecting = sutl_MonotonicMillis();  // every accept, so every deadline, comes later
  const std::vector<Client> idle = IdleConnections(port, kMetricsMaxConnections);
  // One more than the cap: the oldest idle connection makes room for it.
  EXPECT_EQ(CurlGet(dir, port, "/-/healthy").status, 200);
  ASSERT_TRUE(idle.front().Readable(kGenerousSeconds * 1000));
  EXPECT_EQ(idle.front().ReceiveAll(), "");  // closed without an answer
  // The newest is still open, unless so much time has passed that its own time may be up.
  const bool newestOpen = !idle.back().Readable(0);
  if (sutl_MonotonicMillis() - connecting < kMetricsRequestTimeoutMillis) {
    EXPECT_TRUE(newestOpen);
  }
  ExpectPromptScrape("past the cap");
}

TEST_F(MetricsEndpoint, AcceptFailureDoesNotEndTheEndpoint) {
  Client client;  // its descriptor exists before the limit is lowered
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  {
    // Every descriptor number below the lowest free one is in use: with the limit there, the
    // endpoint's accept fails with EMFILE.
    const int lowestFree = fcntl(client.Sock(), F_DUPFD, 0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit lowered = before;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const bool connected = client.Connect(port);  // the kernel completes it; the accept is what fails
    const long deadline = sutl_MonotonicMillis() + kGenerousSeconds * 1000;
    // Two failures: the endpoint tried again after the first.
    while (connected && endpoint.AcceptFailures() < 2 && sutl_MonotonicMillis() < deadline) sched_yield();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(connected) << strerror(errno);
  }
  EXPECT_GE(endpoint.AcceptFailures(), 2U);

  // The connection that could not be accepted is taken on the next try, and others are served.
  ASSERT_TRUE(client.Send(kHealthyRequest));
  const std::string answer = client.ReceiveAll();
  EXPECT_EQ(answer.compare(0, sizeof kOk - 1, kOk), 0) << answer;
  EXPECT_EQ(Body(answer), "Stager is Healthy.\n");
  ExpectPromptScrape("after failed accepts");
  const uint64_t failures = endpoint.AcceptFailures();
  EXPECT_EQ(SampleValue(CurlGet(dir, port, "/metrics").body, "stager_metrics_accept_failures_total"),
            static_cast<double>(failures));
}

// The endpoint's connections take only a few KiB into the kernel at a time, so that an answer larger
// than that waits for its reader.
class MetricsEndpointSmallSendBuffer : public MetricsEndpoint {
 protected:
  void BeforeStart() override { endpoint.TEST_SetSendBufferBytes(1); }  // the kernel's least
};

// What a loopback connection with the least send buffer at one end and the least receive buffer at the
// other takes before a send would wait, as the endpoint's connection in the test below; 0 when it
// cannot be measured.
size_t KernelTakesAtOnce() {
  const int listener = sutl_OpenListenSocket("127.0.0.1", 0);
  if (listener < 0) return 0;
  Client reader;
  const bool connected = reader.SetLeastReceiveBuffer() && reader.Connect(sutl_BoundPort(listener));
  const int writer = connected ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  if (writer < 0) return 0;
  size_t taken = 0;
  const int least = 1;
  if (setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &least, sizeof least) == 0) {
    const std::string chunk(4096, 'x');
    for (ssize_t n = 0; n >= 0; taken += static_cast<size_t>(n)) {
      n = send(writer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  close(writer);
  return taken;
}

TEST_F(MetricsEndpointSmallSendBuffer, ClientThatNeverReadsDoesNotStopOthers) {
  Client stalled;
  ASSERT_TRUE(stalled.SetLeastReceiveBuffer());
  ASSERT_TRUE(stalled.Connect(port));
  ASSERT_TRUE(stalled.Send(kMetricsRequest));
  ASSERT_TRUE(stalled.Readable(kGenerousSeconds * 1000));  // the endpoint has begun the answer

  ExpectPromptScrape("beside a client that does not read");

  // The stalled answer goes on where it stopped once its client reads.
  const std::string answer = stalled.ReceiveAll();
  EXPECT_EQ(answer.compare(0, sizeof kOk - 1, kOk), 0) << answer.substr(0, 200);
  const std::string body = Body(answer);
  EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  // More than the kernel takes at once with these buffers (a few KiB), so the endpoint did wait.
  const size_t kernelTakes = KernelTakesAtOnce();
  ASSERT_GT(kernelTakes, 0U);
  EXPECT_GT(answer.size(), kernelTakes) << "the answer fits in the kernel's buffers: this test shows nothing";
  EXPECT_GE(SampleValue(body, "stager_build_info{version=\"" + std::string(kStagerVersion) + "\"}"), 1);
}

}  // namespace
