// The HTTP request head reader: a bounded, incremental read up to the first CRLF CRLF, then a strict
// syntax check of the request line and the header fields.
#include "utl_httprequest.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr size_t kHeadEndBytes = 4;
constexpr size_t kMaxMethodBytes = 16;

// tchar of RFC 9110: visible characters other than delimiters.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(const char* begin, const char* end) {
  if (begin == end) return false;
  for (const char* c = begin; c < end; ++c) {
    if (!IsTokenChar(*c)) return false;
  }
  return true;
}

// Visible ASCII (the request target).
bool IsVisible(const char* begin, const char* end) {
  for (const char* c = begin; c < end; ++c) {
    if (*c <= ' ' || *c > '~') return false;
  }
  return true;
}

// A field value: visible characters, spaces, tabs and bytes of 0x80 and above; no other control.
bool IsFieldValue(const char* begin, const char* end) {
  for (const char* c = begin; c < end; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if ((u < ' ' && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool EqualsIgnoringCase(const char* begin, const char* end, const char* word) {
  const size_t length = static_cast<size_t>(end - begin);
  return length == strlen(word) && strncasecmp(begin, word, length) == 0;
}

sutl_HttpReadResult ParseRequestLine(const char* begin, const char* end, sutl_HttpRequest& request) {
  const char* space1 = static_cast<const char*>(memchr(begin, ' ', static_cast<size_t>(end - begin)));
  if (space1 == nullptr || !IsToken(begin, space1) || static_cast<size_t>(space1 - begin) > kMaxMethodBytes) {
    return kHttpMalformed;
  }
  const char* target = space1 + 1;
  const char* space2 = static_cast<const char*>(memchr(target, ' ', static_cast<size_t>(end - target)));
  if (space2 == nullptr || space2 == target || *target != '/' || !IsVisible(target, space2)) return kHttpMalformed;
  const char* version = space2 + 1;
  constexpr char kVersionPrefix[] = "HTTP/1.";
  constexpr size_t kVersionBytes = sizeof kVersionPrefix;  // the prefix and one digit
  if (static_cast<size_t>(end - version) != kVersionBytes || strncmp(version, kVersionPrefix, kVersionBytes - 1) != 0 ||
      (version[kVersionBytes - 1] != '0' && version[kVersionBytes - 1] != '1')) {
    return kHttpMalformed;
  }
  request.method.assign(begin, space1);
  const char* query = static_cast<const char*>(memchr(target, '?', static_cast<size_t>(space2 - target)));
  request.path.assign(target, query != nullptr ? query : space2);
  request.minorVersion = version[kVersionBytes - 1] - '0';
  return kHttpRequestRead;
}

}  // namespace

sutl_HttpReadResult sutl_HttpParseHead(const char* head, size_t length, sutl_HttpRequest& request) {
  const char* end = head + length;
  if (length < kHeadEndBytes || memcmp(end - kHeadEndBytes, kHeadEnd, kHeadEndBytes) != 0) return kHttpMalformed;
  // Every line, the empty last one included, ends in CRLF; a bare CR or LF anywhere is malformed.
  const char* line = head;
  const char* lineEnd = static_cast<const char*>(memchr(line, '\n', length));
  if (lineEnd == line || lineEnd[-1] != '\r') return kHttpMalformed;
  if (memchr(line, '\r', static_cast<size_t>(lineEnd - 1 - line)) != nullptr) return kHttpMalformed;
  sutl_HttpReadResult result = ParseRequestLine(line, lineEnd - 1, request);
  if (result != kHttpRequestRead) return result;

  bool haveHost = false;
  int fields = 0;
  for (line = lineEnd + 1; line < end - 2; line = lineEnd + 1) {
    lineEnd = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (lineEnd == line || lineEnd[-1] != '\r') return kHttpMalformed;
    const char* content = lineEnd - 1;
    if (memchr(line, '\r', static_cast<size_t>(content - line)) != nullptr) return kHttpMalformed;
    if (++fields > kHttpMaxHeaderFields) return kHttpTooLarge;
    // No whitespace before the colon, and no folded continuation line (which would start with one).
    const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(content - line)));
    if (colon == nullptr || !IsToken(line, colon)) return kHttpMalformed;
    const char* value = colon + 1;
    while (value < content && (*value == ' ' || *value == '\t')) ++value;
    const char* valueEnd = content;
    while (valueEnd > value && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) --valueEnd;
    if (!IsFieldValue(value, valueEnd)) return kHttpMalformed;
    if (EqualsIgnoringCase(line, colon, "host")) {
      if (haveHost) return kHttpMalformed;
      haveHost = true;
    } else if (EqualsIgnoringCase(line, colon, "transfer-encoding")) {
      return kHttpMalformed;
    } else if (EqualsIgnoringCase(line, colon, "content-length") && !EqualsIgnoringCase(value, valueEnd, "0")) {
      return kHttpMalformed;
    }
  }
  if (request.minorVersion == 1 && !haveHost) return kHttpMalformed;
  return kHttpRequestRead;
}

sutl_HttpReadResult sutl_HttpHeadReader::Receive(int sock, sutl_HttpRequest& request) {
  const ssize_t got = recv(sock, head + have, sizeof head - have, MSG_DONTWAIT);
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return kHttpHeadIncomplete;
  if (got <= 0) return kHttpClosed;
  // The end may straddle the previous read: search from just before the new bytes.
  const size_t before = have;
  const size_t from = have >= kHeadEndBytes - 1 ? have - (kHeadEndBytes - 1) : 0;
  have += static_cast<size_t>(got);
  const void* found = memmem(head + from, have - from, kHeadEnd, kHeadEndBytes);
  const size_t headBytes =
      found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - head) + kHeadEndBytes : 0;
  // A line feed without its carriage return can never end the head: refuse it now, not at the limit.
  // Bytes after the head are not the head's, and do not change its result however the reads fall.
  const size_t checkEnd = found != nullptr ? headBytes : have;
  for (size_t i = before; i < checkEnd; ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return kHttpMalformed;
  }
  if (found != nullptr) return sutl_HttpParseHead(head, headBytes, request);
  if (have == sizeof head) return kHttpTooLarge;
  return kHttpHeadIncomplete;
}
