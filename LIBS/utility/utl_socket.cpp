// Listening-socket helpers: accept retried on EINTR, the bound port read back with getsockname.
#include "utl_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

int sutl_AcceptRetrying(int listenSock, sockaddr_in* peer) {
  for (;;) {
    socklen_t length = sizeof *peer;
    if (peer != nullptr) memset(peer, 0, sizeof *peer);
    const int sock = accept(listenSock, reinterpret_cast<sockaddr*>(peer), peer != nullptr ? &length : nullptr);
    if (sock >= 0 || errno != EINTR) return sock;
  }
}

uint16_t sutl_BoundPort(int sock) {
  if (sock < 0) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}
