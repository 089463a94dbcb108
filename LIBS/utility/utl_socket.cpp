// Listening-socket helpers: the listening set-up (one socket or a pair), accept retried on EINTR, the bound port read
// back.
#include "utl_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>

#include "utl_log.h"

namespace {

// Reports the failed step, closes sock and returns -1 with the step's errno kept.
int FailListen(int sock, const char* what) {
  // close may overwrite errno, so the step's value is taken first and put back last;
  // sutl_OpenListenPair copies it into its failure record.
  const int error = errno;
  sutl_LogErrno(sutl_LogLevel::kError, "", what);
  // A negative sock means that socket() itself failed, so there is nothing to close.
  if (sock >= 0) close(sock);
  errno = error;
  return -1;
}

}  // namespace

int sutl_OpenListenSocket(const char* address, uint16_t port, int backlog) {
  const int sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock < 0) return FailListen(sock, "Socket open failed:");
  const int on = 1;
  // SO_REUSEADDR has to be set before bind, since bind is the call that checks it.
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return FailListen(sock, "Socket open failed:");
  }
  sockaddr_in bindAddress{};
  bindAddress.sin_family = AF_INET;
  bindAddress.sin_port = htons(port);
  bindAddress.sin_addr.s_addr = htonl(INADDR_ANY);
  // The text, when given, replaces INADDR_ANY. inet_pton returns 0 for malformed text without
  // setting errno, so EINVAL is set by hand for the log line and the caller.
  if (address != nullptr && inet_pton(AF_INET, address, &bindAddress.sin_addr) != 1) {
    errno = EINVAL;
    return FailListen(sock, "Binding socket failed:");
  }
  if (bind(sock, reinterpret_cast<const sockaddr*>(&bindAddress), sizeof bindAddress) != 0) {
    return FailListen(sock, "Binding socket failed:");
  }
  if (listen(sock, backlog) != 0) return FailListen(sock, " Listen on socket failed:");
  return sock;
}

bool sutl_OpenListenPair(const char* address, uint16_t port1, uint16_t port2, sutl_ListenPair& pair,
                         sutl_ListenFailure& failure) {
  // -1 marks a side as not open: the loop fills sock1 first because of it, and a failure on port2
  // closes just sock1.
  pair = {-1, -1};
  for (uint16_t port : {port1, port2}) {
    const int sock = sutl_OpenListenSocket(address, port);
    if (sock < 0) {
      // errno is copied before the clean-up, whose close could change it.
      failure = {port, errno};
      sutl_CloseListenPair(pair);
      return false;
    }
    (pair.sock1 < 0 ? pair.sock1 : pair.sock2) = sock;
  }
  return true;
}

void sutl_CloseListenPair(sutl_ListenPair& pair) {
  if (pair.sock1 >= 0) close(pair.sock1);
  if (pair.sock2 >= 0) close(pair.sock2);
  // Forgetting the numbers lets a second call do nothing, rather than close a descriptor that has
  // since been reused.
  pair = {-1, -1};
}

int sutl_AcceptRetrying(int listenSock, sockaddr_in* peer) {
  for (;;) {
    // accept overwrites length with the size of the address, so it is set again for each try.
    socklen_t length = sizeof *peer;
    if (peer != nullptr) memset(peer, 0, sizeof *peer);
    const int sock = accept(listenSock, reinterpret_cast<sockaddr*>(peer), peer != nullptr ? &length : nullptr);
    if (sock >= 0 || errno != EINTR) return sock;
  }
}

sutl_AcceptError sutl_ClassifyAcceptError(int error) {
  switch (error) {
    // Where both names have one value, as on Linux, a second case label would not compile, hence
    // the preprocessor test.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return sutl_AcceptError::kNoneWaiting;
    case EINTR: return sutl_AcceptError::kInterrupted;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT: return sutl_AcceptError::kListenerBroken;
    // Linux passes errors already pending on a new connection to accept; that connection is gone.
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return sutl_AcceptError::kConnectionLost;
    // EMFILE, ENFILE, ENOBUFS and ENOMEM end here, with every errno not listed above.
    default: return sutl_AcceptError::kOutOfResources;
  }
}

uint16_t sutl_BoundPort(int sock) {
  if (sock < 0) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::string sutl_AddressText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "?";
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}
