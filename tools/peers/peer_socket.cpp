// Connecting and listening TCP sockets for the peer tools.
#include "peer_socket.h"

#include <arpa/inet.h>
#include <errno.h>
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

// Turns off Nagle's algorithm, which could hold back a small frame until earlier data is
// acknowledged. A failure is ignored, since the socket still works without the option.
void SetNoDelay(int sock) {
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A connect interrupted by a signal goes on in the background; this waits for its outcome.
bool FinishInterruptedConnect(int sock) {
  // POLLOUT reports that connecting has ended, in success or in failure; SO_ERROR below tells
  // which.
  struct pollfd ready = {sock, POLLOUT, 0};
  int n;
  do {
    n = poll(&ready, 1, -1);
  } while (n < 0 && errno == EINTR);
  int failure = 0;
  socklen_t size = sizeof failure;
  if (n < 0 || getsockopt(sock, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return false;
  // Hands the connection's own error to PeerConnect, which builds its message from errno.
  errno = failure;
  return failure == 0;
}

}  // namespace

int PeerConnect(const char* host, long port, std::string& error) {
  const std::string where = std::string(host) + ":" + std::to_string(port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Restricts the lookup to IPv4, to match the AF_INET socket created below; just the first
  // address found is tried.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  int lookup = getaddrinfo(host, std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0) {
    error = "cannot connect to " + where + ": " + gai_strerror(lookup);
    return -1;
  }
  int sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock < 0) {
    error = "cannot connect to " + where + ": " + strerror(errno);
    freeaddrinfo(found);
    return -1;
  }
  SetNoDelay(sock);
  int done = connect(sock, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (done != 0 && !(errno == EINTR && FinishInterruptedConnect(sock))) {
    // The text is built before close, which may itself change errno.
    error = "cannot connect to " + where + ": " + strerror(errno);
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
  // The cast keeps the low 16 bits, so the caller must pass a port from 0 to 65535.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
    error = "cannot listen on " + where + ": not an IPv4 address";
    return -1;
  }
  int sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock < 0) {
    error = "cannot listen on " + where + ": " + strerror(errno);
    return -1;
  }
  int on = 1;
  // Lets a restarted tool bind its port again while connections of its previous run are still in
  // TIME_WAIT.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  SetNoDelay(sock);
  socklen_t size = sizeof addr;
  // getsockname comes after bind because it overwrites addr with the address really bound; for
  // port 0 that is where the chosen port number comes from.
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

bool PeerConnectPair(const char* host, long port1, long port2, PeerSocketPair& pair, std::string& error) {
  // pair must come in unopened: the result is read from pair.second, which stays -1 when the first
  // connection fails and the second is not tried. If just the second fails, pair.first stays open
  // until the pair is destroyed.
  pair.first = PeerConnect(host, port1, error);
  if (pair.first >= 0) pair.second = PeerConnect(host, port2, error);
  return pair.second >= 0;
}

bool PeerListenPair(const char* address, long port1, long port2, PeerSocketPair& pair, int& boundPort1, int& boundPort2,
                    std::string& error) {
  pair.first = PeerListen(address, port1, boundPort1, error);
  if (pair.first >= 0) pair.second = PeerListen(address, port2, boundPort2, error);
  return pair.second >= 0;
}

int PeerAccept(int listenSock, const volatile sig_atomic_t* stop, std::string& error) {
  while (true) {
    int sock = accept(listenSock, nullptr, nullptr);
    if (sock >= 0) {
      SetNoDelay(sock);
      return sock;
    }
    // stop is looked at after an interrupted accept, so the signal handler that sets it must be
    // installed without SA_RESTART; otherwise the system resumes accept by itself.
    if (errno == EINTR && (stop == nullptr || *stop == 0)) continue;
    error = std::string("accept failed: ") + strerror(errno);
    return -1;
  }
}
