// The HTTP response writer: the head and body as one buffer, sent with poll so that a peer that does not
// read cannot hold the writer past its time limit.
#include "utl_httpresponse.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include "utl_assert.h"
#include "utl_clock.h"

namespace {

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: break;
  }
  SUTL_INTERNAL_ERROR("ERROR, HTTP status without a reason phrase\n");
  return "";
}

}  // namespace

bool sutl_HttpSendResponse(int sock, const sutl_HttpResponse& response, bool headOnly, int timeoutMillis) {
  // Content-Length comes from the body even when headOnly leaves it out, so a HEAD reply announces
  // the same size. extraFields brings its own CRLFs; the last CRLF here is the empty line that
  // ends the head.
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonPhrase(response.status) +
                     "\r\nContent-Type: " + response.contentType +
                     "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n" +
                     response.extraFields + "\r\n";
  if (!headOnly) text += response.body;
  const long deadline = sutl_MonotonicMillis() + timeoutMillis;
  size_t sent = 0;
  while (sent < text.size()) {
    const long left = deadline - sutl_MonotonicMillis();
    // Each round waits only for what remains: with timeoutMillis 5000 and 3000 gone, poll gets
    // 2000. Stopping at 0 matters because poll takes a negative timeout as no limit.
    if (left <= 0) return false;
    pollfd waiting = {sock, POLLOUT, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Writable may mean room for only part of the text, so MSG_DONTWAIT keeps a blocking socket
    // from stalling past the deadline. MSG_NOSIGNAL makes a closed peer an error return instead of
    // SIGPIPE.
    const ssize_t n = send(sock, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}
