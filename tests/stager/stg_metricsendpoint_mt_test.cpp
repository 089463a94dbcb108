// The metrics endpoint in this process on a loopback port: its paths as a real HTTP client (curl) sees
// them, its exposition checked by promtool, the 400 and close for malformed and oversized requests,
// and a silent client that cannot keep others out for longer than the request time limit.
#include "stg_metricsendpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http_peers.h"
#include "scratch_dir.h"
#include "stager_version.h"

namespace {

// An upper bound in seconds for waits on the endpoint, passed to the raw exchanges and, times
// 1000, to poll as 60000 ms. It only keeps a hung test from running forever.
constexpr int kGenerousSeconds = 60;
const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\n";

class MetricsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
    // curl or without a listening endpoint.
    ASSERT_NE(SystemProgram("curl"), "") << "curl is needed; scripts/install-deps installs it";
    // Port 0 lets the kernel pick a free port, so the real number can be read only after Listen
    // has succeeded.
    ASSERT_TRUE(endpoint.Listen("127.0.0.1", 0));
    port = endpoint.BoundPort();
    endpoint.Start();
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
  ASSERT_EQ(connect(silent, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
  // The 23 bytes are the request line with its CRLF. No blank line ends the headers, so the
  // request stays incomplete.
  ASSERT_EQ(send(silent, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL), 23);  // and never the rest

  // Served once the silent client's time is up (or before, if the endpoint accepted curl first).
  EXPECT_EQ(CurlGet(dir, port, "/-/healthy").status, 200);

  pollfd waiting = {silent, POLLIN, 0};
  // An end of stream counts as readable, so poll returns 1 for the close and 0 on timeout. Without
  // it, recv could block forever.
  ASSERT_EQ(poll(&waiting, 1, kGenerousSeconds * 1000), 1);
  char byte;
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0);  // closed without an answer
  close(silent);
}

}  // namespace
