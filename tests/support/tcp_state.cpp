// Test support: reading loopback connection states from /proc/net/tcp.
#include "tcp_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

#include <fstream>
#include <string>

#include "wait_clock.h"

namespace {

// The state column of /proc/net/tcp for CLOSE_WAIT.
constexpr unsigned kTcpCloseWait = 0x08;
// Between two looks at /proc/net/tcp; the deadline bounds the wait.
constexpr long kLookMillis = 2;

int PortOf(const struct sockaddr_in& addr) { return ntohs(addr.sin_port); }

// Both ends of a loopback connection have a row in the table, with the ports swapped, so the order
// of the two arguments picks the end whose state is tested.
bool InCloseWait(int localPort, int remotePort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned slot = 0;
    unsigned localAddr = 0;
    unsigned local = 0;
    unsigned remoteAddr = 0;
    unsigned remote = 0;
    unsigned state = 0;
    // Addresses, ports and state are hexadecimal: a local column ending in :1F90 is port 8080. A
    // row counts only when all six fields were read.
    if (sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X", &slot, &localAddr, &local, &remoteAddr, &remote, &state) ==
            6 &&
        static_cast<int>(local) == localPort && static_cast<int>(remote) == remotePort && state == kTcpCloseWait) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool LoopbackPorts(int sock, int& localPort, int& peerPort) {
  struct sockaddr_in local = {};
  struct sockaddr_in peer = {};
  socklen_t size = sizeof local;
  if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&local), &size) != 0) return false;
  // getsockname has written the length of its result into size, so it is set again before the next
  // call.
  size = sizeof peer;
  if (getpeername(sock, reinterpret_cast<struct sockaddr*>(&peer), &size) != 0) return false;
  localPort = PortOf(local);
  peerPort = PortOf(peer);
  return true;
}

// Each look opens the table anew and so sees the current states.
bool WaitForCloseWait(int localPort, int remotePort, int timeoutSeconds) {
  return WaitUntil([&] { return InCloseWait(localPort, remotePort); }, timeoutSeconds, kLookMillis);
}
