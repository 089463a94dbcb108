// The HTTP response bytes, exactly as clients receive them: the fields in their order, the body's
// length announced also when a HEAD answer leaves the body out, and the extra fields before the empty
// line.
#include "utl_httpresponse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A response made by a function, not by nested braces: GCC 12 at -O3 takes the body of a response
// braced inside a braced array element for uninitialized.
sutl_HttpResponse Response(int status, const char* contentType, const char* extraFields, const char* body) {
  sutl_HttpResponse response{status, contentType, extraFields, body};
  return response;
}

TEST(HttpResponseBytes, AreWrittenExactly) {
  struct Case {
    sutl_HttpResponse response;
    bool headOnly;
    std::string bytes;
  } cases[] = {
      {Response(200, "text/plain; charset=utf-8", "", "Stager is Healthy.\n"), false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
       "Connection: close\r\n\r\nStager is Healthy.\n"},
      {Response(200, "text/plain; charset=utf-8", "", "Stager is Healthy.\n"), true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
       "Connection: close\r\n\r\n"},
      {Response(405, "text/plain; charset=utf-8", "Allow: GET, HEAD\r\n", "Only GET and HEAD are served\n"), false,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 29\r\n"
       "Connection: close\r\nAllow: GET, HEAD\r\n\r\nOnly GET and HEAD are served\n"},
      {Response(503, "text/plain; charset=utf-8", "", ""), false,
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(sutl_HttpResponseBytes(c.response, c.headOnly), c.bytes);
  }
}

}  // namespace
