// Writing one HTTP/1.1 response on a connected socket within a time limit. Every response announces
// "Connection: close": the server answers one request per connection and then closes it.
#pragma once

#include <string>

struct sutl_HttpResponse {
  int status;               // 200, 400, 404, 405 or 503 (the codes the reason table knows)
  const char* contentType;  // e.g. "text/plain; charset=utf-8"
  const char* extraFields;  // more header lines, each ending in CRLF, or ""
  std::string body;
};

// Sends the status line, Content-Type, Content-Length, Connection and extraFields, then the body unless
// headOnly (a HEAD request: the same fields, no body). Gives up once timeoutMillis have passed in all.
// Returns whether everything was sent. The socket is never written after a failure.
bool sutl_HttpSendResponse(int sock, const sutl_HttpResponse& response, bool headOnly, int timeoutMillis);
