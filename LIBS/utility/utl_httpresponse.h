// The bytes of one HTTP/1.1 response, for a server that sends them as its socket takes them. Every
// response announces "Connection: close": the server answers one request per connection and then
// closes it.
#pragma once

#include <string>

struct sutl_HttpResponse {
  int status;               // 200, 400, 404, 405 or 503 (the codes the reason table knows)
  const char* contentType;  // e.g. "text/plain; charset=utf-8"
  const char* extraFields;  // more header lines, each ending in CRLF, or ""
  std::string body;
};

// The status line, Content-Type, Content-Length, Connection and extraFields, then the body unless
// headOnly (a HEAD request: the same fields, no body).
std::string sutl_HttpResponseBytes(const sutl_HttpResponse& response, bool headOnly);
