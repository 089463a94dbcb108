// Fuzz target: the HTTP request head reader of the metrics endpoint. The first byte chooses how the
// rest is cut into pieces; the pieces arrive on a socket one at a time, as a slow client would send
// them, then the client closes. The result must be the same as for the whole input in one piece and
// as the head's rule says, and a head that is read must be within the limits and name a method and a
// path.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "utl_httprequest.h"

namespace {

constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr size_t kHeadEndBytes = sizeof kHeadEnd - 1;
// Inputs longer than this are skipped: what a piece does past the limit is the same at any length,
// and every piece must fit the socket's buffer at once.
constexpr size_t kMaxInputBytes = 2 * kHttpMaxHeadBytes;
// The largest pieces the first byte can choose from.
constexpr size_t kPieceLimits[] = {1, 2, 3, 5, 16, 64, 500, 4096};
constexpr size_t kPieceLimitCount = sizeof kPieceLimits / sizeof kPieceLimits[0];

struct Outcome {
  sutl_HttpReadResult result;
  sutl_HttpRequest request;
};

// Where the head ends (just past its CRLF CRLF) in the first kHttpMaxHeadBytes of the input, or 0.
size_t HeadBytes(const uint8_t* bytes, size_t size) {
  const size_t window = size < kHttpMaxHeadBytes ? size : kHttpMaxHeadBytes;
  const void* found = memmem(bytes, window, kHeadEnd, kHeadEndBytes);
  return found == nullptr ? 0 : static_cast<size_t>(static_cast<const uint8_t*>(found) - bytes) + kHeadEndBytes;
}

// The rule the reader follows, stated once over the whole input: a bare line feed before the head's
// end (or before the limit) is malformed; a head that ends within the limit is parsed; no end within
// the limit is too large; a shorter input that never ends its head is a client that closed.
sutl_HttpReadResult Expected(const uint8_t* bytes, size_t size, sutl_HttpRequest& request) {
  const size_t headBytes = HeadBytes(bytes, size);
  const size_t scanned = headBytes != 0 ? headBytes : (size < kHttpMaxHeadBytes ? size : kHttpMaxHeadBytes);
  for (size_t i = 0; i < scanned; ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return kHttpMalformed;
  }
  if (headBytes != 0) return sutl_HttpParseHead(reinterpret_cast<const char*>(bytes), headBytes, request);
  return size >= kHttpMaxHeadBytes ? kHttpTooLarge : kHttpClosed;
}

void SendAll(int sock, const uint8_t* bytes, size_t size) {
  if (size > 0 && send(sock, bytes, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) abort();
}

// Sends the input in pieces of 1 .. pieceLimit bytes (all at once when pieceLimit is 0), drawn from
// seed, with one Receive after each piece, then closes the client's end and receives once more.
Outcome Feed(const uint8_t* bytes, size_t size, size_t pieceLimit, uint32_t seed) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) abort();
  sutl_HttpHeadReader reader;
  Outcome outcome{kHttpHeadIncomplete, {}};
  size_t sent = 0;
  while (sent < size && outcome.result == kHttpHeadIncomplete) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = pieceLimit == 0 ? size - sent : 1 + (seed >> 16) % pieceLimit;
    if (piece > size - sent) piece = size - sent;
    SendAll(ends[0], bytes + sent, piece);
    sent += piece;
    outcome.result = reader.Receive(ends[1], outcome.request);
  }
  if (outcome.result == kHttpHeadIncomplete) {
    close(ends[0]);
    ends[0] = -1;
    outcome.result = reader.Receive(ends[1], outcome.request);
  }
  if (ends[0] >= 0) close(ends[0]);
  close(ends[1]);
  return outcome;
}

bool SameRequest(const sutl_HttpRequest& a, const sutl_HttpRequest& b) {
  return a.method == b.method && a.path == b.path && a.minorVersion == b.minorVersion;
}

// The properties of a head that was read: within both limits, a method, and a path from '/' without
// its query.
void CheckRead(const uint8_t* bytes, size_t size, const sutl_HttpRequest& request) {
  const size_t headBytes = HeadBytes(bytes, size);
  if (headBytes == 0 || headBytes > kHttpMaxHeadBytes) abort();
  int lines = 0;
  for (size_t i = 0; i + 1 < headBytes; ++i) lines += bytes[i] == '\r' && bytes[i + 1] == '\n';
  // The request line and the empty line are not header fields.
  if (lines - 2 > kHttpMaxHeaderFields) abort();
  if (request.method.empty() || request.path.empty() || request.path[0] != '/') abort();
  if (request.path.find('?') != std::string::npos) abort();
  if (request.minorVersion != 0 && request.minorVersion != 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > kMaxInputBytes) return 0;
  const uint8_t selector = data[0];
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;

  sutl_HttpRequest expectedRequest{};
  const sutl_HttpReadResult expected = Expected(bytes, length, expectedRequest);
  const Outcome whole = Feed(bytes, length, 0, 0);
  const Outcome pieces = Feed(bytes, length, kPieceLimits[selector % kPieceLimitCount], selector);
  if (whole.result != expected || pieces.result != expected) abort();
  if (expected == kHttpRequestRead) {
    if (!SameRequest(whole.request, expectedRequest) || !SameRequest(pieces.request, expectedRequest)) abort();
    CheckRead(bytes, length, whole.request);
  }
  return 0;
}
