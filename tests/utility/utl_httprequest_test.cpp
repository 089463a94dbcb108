// The HTTP request head reader: the syntax check as a table of heads, and the incremental socket read
// with its size limit (a socket pair stands in for the client).
#include "utl_httprequest.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

TEST(HttpRequestHead, WellFormedHeadsGiveMethodPathAndVersion) {
  struct Case {
    std::string head;
    const char* method;
    const char* path;
    int minor;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/metrics", 1},
      {"HEAD /-/ready HTTP/1.0\r\n\r\n", "HEAD", "/-/ready", 0},  // 1.0 needs no Host
      {"GET /metrics?name[]=up HTTP/1.1\r\nhost:  a:1 \r\nAccept: */*\r\nUser-Agent: \xc3\xa9\r\n\r\n", "GET",
       "/metrics", 1},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "POST", "/", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    sutl_HttpRequest request;
    ASSERT_EQ(sutl_HttpParseHead(c.head.data(), c.head.size(), request), kHttpRequestRead);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.minorVersion, c.minor);
  }
}

TEST(HttpRequestHead, MalformedHeadsAreRefused) {
  const std::string fields65 = [] {
    std::string s = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 64; ++i) s += "X-" + std::to_string(i) + ": y\r\n";
    return s + "\r\n";
  }();
  struct Case {
    std::string head;
    sutl_HttpReadResult result;
  } cases[] = {
      {"\r\n\r\n", kHttpMalformed},
      {"GET\r\n\r\n", kHttpMalformed},
      {"GET /metrics\r\n\r\n", kHttpMalformed},
      {"GET  /metrics HTTP/1.1\r\nHost: x\r\n\r\n", kHttpMalformed},
      {"GET metrics HTTP/1.1\r\nHost: x\r\n\r\n", kHttpMalformed},
      {"GET http://a/metrics HTTP/1.1\r\nHost: x\r\n\r\n", kHttpMalformed},
      {"GET /metrics HTTP/2.0\r\nHost: x\r\n\r\n", kHttpMalformed},
      {"GET /metrics HTTP/1.10\r\nHost: x\r\n\r\n", kHttpMalformed},
      {"GET /metrics http/1.1\r\nHost: x\r\n\r\n", kHttpMalformed},
      {"G(T /metrics HTTP/1.1\r\nHost: x\r\n\r\n", kHttpMalformed},
      {"GET /me\x01trics HTTP/1.1\r\nHost: x\r\n\r\n", kHttpMalformed},
      {"GET /metrics HTTP/1.1\r\n\r\n", kHttpMalformed},                        // 1.1 without Host
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kHttpMalformed},  // two Hosts
      {"GET /metrics HTTP/1.1\nHost: x\r\n\r\n", kHttpMalformed},               // bare LF
      {"GET /metrics HTTP/1.1\r\nHost: x\rY\r\n\r\n", kHttpMalformed},          // bare CR
      {"GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", kHttpMalformed},            // space before the colon
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", kHttpMalformed},  // obsolete line folding
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", kHttpMalformed},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nX: a\x7f\r\n\r\n", kHttpMalformed},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", kHttpMalformed},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", kHttpMalformed},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", kHttpMalformed},  // not ended by an empty line
      {fields65, kHttpTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    sutl_HttpRequest request;
    EXPECT_EQ(sutl_HttpParseHead(c.head.data(), c.head.size(), request), c.result);
  }
}

class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseClient() {
    close(fds[1]);
    fds[1] = -1;
  }
  int Server() const { return fds[0]; }

 private:
  int fds[2] = {-1, -1};
};

// Receives until the reader gives a final result, or gives kHttpHeadIncomplete after tries calls.
sutl_HttpReadResult ReceiveUntilFinal(sutl_HttpHeadReader& reader, int sock, sutl_HttpRequest& request, int tries) {
  sutl_HttpReadResult result = kHttpHeadIncomplete;
  for (int i = 0; i < tries && result == kHttpHeadIncomplete; ++i) result = reader.Receive(sock, request);
  return result;
}

TEST(HttpRequestRead, HeadIsReadUpToItsEmptyLineOnly) {
  SocketPair pair;
  // A body after the head is not read; the head may arrive in pieces (here: two writes before the read).
  pair.Send("GET /metrics HTTP/1.1\r\nHo");
  pair.Send("st: x\r\n\r\nbody bytes");
  sutl_HttpHeadReader reader;
  sutl_HttpRequest request;
  ASSERT_EQ(reader.Receive(pair.Server(), request), kHttpRequestRead);
  EXPECT_EQ(request.path, "/metrics");
}

TEST(HttpRequestRead, BytesAfterTheHeadDoNotChangeItsResult) {
  // What follows the empty line (here a bare line feed, which inside the head is refused) is not the
  // head's, whether it arrives in the same read as the head's end or later.
  const std::vector<std::vector<std::string>> splits = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nX\nY"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r", "\nX\nY"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", "\r\n\n"},
  };
  for (const std::vector<std::string>& pieces : splits) {
    SocketPair pair;
    sutl_HttpHeadReader reader;
    sutl_HttpRequest request;
    sutl_HttpReadResult result = kHttpHeadIncomplete;
    for (const std::string& piece : pieces) {
      ASSERT_EQ(result, kHttpHeadIncomplete) << pieces[0];
      pair.Send(piece);
      result = reader.Receive(pair.Server(), request);
    }
    EXPECT_EQ(result, kHttpRequestRead) << pieces[0];
    EXPECT_EQ(request.path, "/metrics");
  }
}

TEST(HttpRequestRead, HeadEndMayStraddleReads) {
  SocketPair pair;
  sutl_HttpHeadReader reader;
  sutl_HttpRequest request;
  pair.Send("GET /-/ready HTTP/1.1\r\nHost: x\r\n\r");
  ASSERT_EQ(reader.Receive(pair.Server(), request), kHttpHeadIncomplete);
  pair.Send("\n");
  ASSERT_EQ(reader.Receive(pair.Server(), request), kHttpRequestRead);
  EXPECT_EQ(request.path, "/-/ready");
}

TEST(HttpRequestRead, OversizedSilentAndClosingClientsAreRefused) {
  {
    SocketPair pair;
    pair.Send("GET /" + std::string(kHttpMaxHeadBytes, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
    sutl_HttpHeadReader reader;
    sutl_HttpRequest request;
    EXPECT_EQ(ReceiveUntilFinal(reader, pair.Server(), request, 100), kHttpTooLarge);
  }
  {
    // A client that sent part of a head and then nothing: the reader returns at once (the socket is
    // blocking), and keeps doing so; the time limit is the caller's.
    SocketPair pair;
    pair.Send("GET /metrics HTTP/1.1\r\n");
    sutl_HttpHeadReader reader;
    sutl_HttpRequest request;
    EXPECT_EQ(reader.Receive(pair.Server(), request), kHttpHeadIncomplete);
    EXPECT_EQ(reader.Receive(pair.Server(), request), kHttpHeadIncomplete);
  }
  {
    SocketPair pair;
    pair.Send("GET /metrics HTTP/1.1\r\n");
    pair.CloseClient();
    sutl_HttpHeadReader reader;
    sutl_HttpRequest request;
    EXPECT_EQ(ReceiveUntilFinal(reader, pair.Server(), request, 100), kHttpClosed);
  }
  {
    // A bare line feed is refused before the head could end.
    SocketPair pair;
    pair.Send("GET /metrics HTTP/1.1\n");
    sutl_HttpHeadReader reader;
    sutl_HttpRequest request;
    EXPECT_EQ(reader.Receive(pair.Server(), request), kHttpMalformed);
  }
}

}  // namespace
