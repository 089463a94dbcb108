// The ship link: host lookup and the two connects, all or nothing.
#include "uts_stgshiplink.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>

#include "utl_log.h"

namespace {

// A socket connected to address at port (host order), or -1 after the failure was reported.
int ConnectOne(sockaddr_in address, uint16_t port) {
  const int sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock < 0) {
    sutl_Log(sutl_LogLevel::kError, "TMain", "Socket open failed:: %s\n", strerror(errno));
    return -1;
  }
  const int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  address.sin_port = htons(port);
  // No retry on EINTR: the stop signals are blocked in every thread, and a second connect on the same
  // socket would fail anyway.
  if (connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    sutl_Log(sutl_LogLevel::kError, "TMain", "ERROR TCPClient connection failed! : %s\n", strerror(error));
    close(sock);
    errno = error;
    return -1;
  }
  return sock;
}

}  // namespace

suts_StgShipLink::~suts_StgShipLink() { CloseBoth(); }

bool suts_StgShipLink::Connect(const char* host, uint16_t port1, uint16_t port2) {
  failedPort = 0;
  error = 0;
  const hostent* entry = gethostbyname(host);
  if (entry == nullptr || entry->h_addrtype != AF_INET) {
    sutl_Log(sutl_LogLevel::kError, "TMain", "ERROR: Hostname lookup for %s failed! \n", host);
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);
  for (uint16_t port : {port1, port2}) {
    const int sock = ConnectOne(address, port);
    if (sock < 0) {
      error = errno;
      failedPort = port;
      CloseBoth();
      return false;
    }
    (sock1 < 0 ? sock1 : sock2) = sock;
  }
  return true;
}

void suts_StgShipLink::Release(int& first, int& second) {
  first = sock1;
  second = sock2;
  sock1 = -1;
  sock2 = -1;
}

void suts_StgShipLink::CloseBoth() {
  if (sock1 >= 0) close(sock1);
  if (sock2 >= 0) close(sock2);
  sock1 = -1;
  sock2 = -1;
}
