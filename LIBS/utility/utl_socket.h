// Listening-socket helpers shared by the servers: an accept that survives signals and the port a
// socket is bound to. Neither prints anything; the callers report failures with their own messages.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

// Accepts one connection on listenSock, retrying when a signal interrupts the call. When peer is not
// null it receives the peer's address (zeroed first). Returns the socket, or -1 on failure (errno set).
int sutl_AcceptRetrying(int listenSock, sockaddr_in* peer);

// The local port sock is bound to, host order; 0 when sock is negative or the port cannot be read.
uint16_t sutl_BoundPort(int sock);
