// Reading one HTTP/1.1 request head (the request line and the header fields, up to the empty line) from
// a connected socket as its bytes arrive, within a size limit, and checking its syntax. A head that
// breaks the syntax or the limits is refused, never guessed at; the body, if any, is never read.
#pragma once

#include <stddef.h>

#include <string>

// The largest request head read, request line and header fields together.
constexpr size_t kHttpMaxHeadBytes = 8192;
// The most header fields a head may hold.
constexpr int kHttpMaxHeaderFields = 64;

enum sutl_HttpReadResult {
  kHttpRequestRead,     // a well-formed head; the request fields are set
  kHttpHeadIncomplete,  // the head has not ended yet and the socket holds nothing more for now
  kHttpMalformed,       // a syntax error, or a body announced (only heads without a body are served)
  kHttpTooLarge,        // no empty line within kHttpMaxHeadBytes, or too many header fields
  kHttpClosed,          // the peer closed, or the read failed, before the head ended
};

struct sutl_HttpRequest {
  std::string method;  // a token, e.g. "GET"
  std::string path;    // the request target up to any '?', starting with '/'
  int minorVersion;    // HTTP/1.minorVersion: 0 or 1
};

// Checks a complete head: bytes [0, length) end with the first CRLF CRLF. Lines end in CRLF; the request
// line is "METHOD SP origin-form SP HTTP/1.x"; each field is "name: value" with a token name and no
// control characters; an HTTP/1.1 request needs a Host field. A Content-Length other than 0 or a
// Transfer-Encoding counts as malformed, since no body is read.
sutl_HttpReadResult sutl_HttpParseHead(const char* head, size_t length, sutl_HttpRequest& request);

// The part of one connection's request head read so far, for a server that serves many connections
// from one poll loop: the caller polls the socket, calls Receive when it is readable and keeps its own
// time limit. One reader per connection.
class sutl_HttpHeadReader {
 public:
  // Takes what sock holds now, without waiting (sock may be blocking), and once the head's empty line
  // has arrived parses the head. Returns kHttpHeadIncomplete while the head has not ended; any other
  // result is final and the reader is not used again. A line feed without a carriage return before
  // it is refused as soon as it arrives.
  [[nodiscard]] sutl_HttpReadResult Receive(int sock, sutl_HttpRequest& request);

 private:
  char head[kHttpMaxHeadBytes];
  size_t have = 0;  // bytes of head received
};
