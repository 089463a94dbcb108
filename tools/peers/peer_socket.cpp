// Connecting and listening TCP sockets for the peer tools.
#include "peer_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The backlog of the peers' own listening sockets (the sink's ship ports); the stager's is
// kListenBacklog of utl_socket.h.
constexpr int kPeerListenBacklog = 8;

// The result of setsockopt is not checked: a socket without the option still carries its data,
// though small writes may be held back for a while.
void SetNoDelay(int sock) {
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Waits for a non-blocking connect under way on sock to end. Returns true once connected; otherwise
// false with reason set.
bool FinishConnect(int sock, const PeerConnectWatch& watch, std::string& reason) {
  // Ready does not mean connected, because poll also reports a refused connect as ready. Only that
  // case goes on to ask for the outcome; the others fail here, and PeerConnect closes the socket.
  switch (PeerWait(watch.signals, sock, POLLOUT, watch.deadline)) {
    case PeerWaitEnd::kReady: break;
    case PeerWaitEnd::kStopped: reason = "stopped by a signal"; return false;
    case PeerWaitEnd::kTimedOut: reason = "no connection within " + watch.deadline.LengthText(); return false;
    case PeerWaitEnd::kFailed: reason = strerror(errno); return false;
  }
  int failure = 0;
  socklen_t size = sizeof failure;
  // SO_ERROR holds how the connect ended: 0 for success, otherwise an errno value such as
  // ECONNREFUSED. When getsockopt itself fails its errno is used instead, so both failures leave
  // by the same path.
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
  if (failure != 0) reason = strerror(failure);
  return failure == 0;
}

}  // namespace

int PeerConnect(const char* host, long port, std::string& error, const PeerConnectWatch& watch) {
  const std::string where = std::string(host) + ":" + std::to_string(port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Limits the lookup to IPv4, to match the AF_INET socket made below. Only the first address
  // found is tried.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  int lookup = getaddrinfo(host, std::to_string(port).c_str(), &hints, &found);
  // getaddrinfo returns its own error codes, which gai_strerror turns into text.
  if (lookup != 0) {
    error = "cannot connect to " + where + ": " + gai_strerror(lookup);
    return -1;
  }
  // Connects without blocking, so that the wait for the outcome sees the deadline and the stop signals.
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    error = "cannot connect to " + where + ": " + strerror(errno);
    freeaddrinfo(found);
    return -1;
  }
  SetNoDelay(sock);
  int done = connect(sock, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  std::string reason = done != 0 ? strerror(errno) : "";
  // EINPROGRESS is the usual start of a non-blocking connect, and after EINTR the connect also
  // goes on in the kernel, so both wait for its end instead of calling connect again.
  bool connected = done == 0 || ((errno == EINPROGRESS || errno == EINTR) && FinishConnect(sock, watch, reason));
  // Only the connect runs without blocking: O_NONBLOCK is taken off again and the other flags are
  // kept, so the caller gets a blocking socket.
  const int flags = fcntl(sock, F_GETFL);
  if (connected && (flags < 0 || fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    reason = strerror(errno);
    connected = false;
  }
  if (!connected) {
    error = "cannot connect to " + where + ": " + reason;
    close(sock);
    return -1;
  }
  return sock;
}

int PeerListen(const char* address, long port, int& boundPort, std::string& error) {
  const std::string where = std::string(address) + ":" + std::to_string(port);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  // Requires a port from 0 to 65535, since the cast keeps only 16 bits: 65536 would become 0,
  // which means any free port.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes only a dotted IPv4 address, so a host name is refused here, unlike in
  // PeerConnect.
  if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
    error = "cannot listen on " + where + ": not an IPv4 address";
    return -1;
  }
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    error = "cannot listen on " + where + ": " + strerror(errno);
    return -1;
  }
  int on = 1;
  // Has to be set before bind: it lets a restarted tool take its port again while connections of
  // the earlier run are still in TIME_WAIT.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  SetNoDelay(sock);
  socklen_t size = sizeof addr;
  // getsockname comes last and overwrites addr with the address really bound, which is how port 0
  // turns into the number the system chose.
  if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(sock, kPeerListenBacklog) != 0 ||
      getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &size) != 0) {
    error = "cannot listen on " + where + ": " + strerror(errno);
    close(sock);
    return -1;
  }
  boundPort = ntohs(addr.sin_port);
  return sock;
}

PeerSocketPair::~PeerSocketPair() {
  if (first >= 0) close(first);
  if (second >= 0) close(second);
}

bool PeerConnectPair(const char* host, long port1, long port2, PeerSocketPair& pair, std::string& error,
                     const PeerConnectWatch& watch) {
  // The second connect is tried only after the first succeeds, so testing the second socket covers
  // both. If the second fails, the first stays open in pair until pair is destroyed. Pass a fresh
  // pair: old descriptors would be overwritten without being closed.
  pair.first = PeerConnect(host, port1, error, watch);
  if (pair.first >= 0) pair.second = PeerConnect(host, port2, error, watch);
  return pair.second >= 0;
}

bool PeerListenPair(const char* address, long port1, long port2, PeerSocketPair& pair, int& boundPort1, int& boundPort2,
                    std::string& error) {
  pair.first = PeerListen(address, port1, boundPort1, error);
  if (pair.first >= 0) pair.second = PeerListen(address, port2, boundPort2, error);
  return pair.second >= 0;
}

int PeerAccept(int listenSock, PeerSignals* signals, std::string& error) {
  while (true) {
    const PeerWaitEnd waited = PeerWait(signals, listenSock, POLLIN, PeerDeadline::Never());
    if (waited == PeerWaitEnd::kStopped) {
      error = "stopped by a signal";
      return -1;
    }
    // When the wait itself failed, accept4 is not called and errno still holds poll's error. The
    // retry below therefore also tests for kReady, so that a failed wait is reported and not
    // repeated.
    int sock = waited == PeerWaitEnd::kReady ? accept4(listenSock, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (sock >= 0) {
      SetNoDelay(sock);
      return sock;
    }
    // A connection that went away before it was accepted leaves nothing to accept: wait again.
    if (waited == PeerWaitEnd::kReady &&
        (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)) {
      continue;
    }
    error = std::string("accept failed: ") + strerror(errno);
    return -1;
  }
}

bool PeerHungUp(int sock) {
  // POLLRDHUP has to be asked for, while poll reports POLLHUP and POLLERR unasked. Unread data
  // does not count as a hang-up.
  struct pollfd state = {sock, POLLRDHUP, 0};
  int n;
  do {
    n = poll(&state, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A poll that fails for a reason other than EINTR gives false, the same answer as a live
  // connection.
  return n > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
