// Reading one HTTP/1.1 request head (the request line and the header fields, up to the empty line) from
// a connected socket, within a size limit and a time limit, and checking its syntax. A head that breaks
// the syntax or the limits is refused, never guessed at; the body, if any, is never read.
#pragma once

#include <stddef.h>

#include <string>

// The largest request head read, request line and header fields together.
constexpr size_t kHttpMaxHeadBytes = 8192;
// The most header fields a head may hold.
constexpr int kHttpMaxHeaderFields = 64;

enum sutl_HttpReadResult {
  kHttpRequestRead,  // a well-formed head; the request fields are set
  kHttpMalformed,    // a syntax error, or a body announced (only heads without a body are served)
  kHttpTooLarge,     // no empty line within kHttpMaxHeadBytes, or too many header fields
  kHttpTimedOut,     // the head did not arrive within the time limit
  kHttpClosed,       // the peer closed, or the read failed, before the head ended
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

// Reads from sock until the head's empty line has arrived, at most kHttpMaxHeadBytes, for at most
// timeoutMillis in all (however slowly the bytes come), then parses it. sock may be blocking: it is read
// only when poll reports it readable. A line feed without a carriage return before it is refused as soon
// as it arrives.
sutl_HttpReadResult sutl_HttpReadRequest(int sock, int timeoutMillis, sutl_HttpRequest& request);
