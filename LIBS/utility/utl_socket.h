// Listening-socket helpers shared by the servers: the one way a listening socket (or a service's pair
// of them) is set up, an accept that survives signals and the port a socket is bound to. Only the
// set-up reports failures, with the fixed perror texts, so that every listening port of the program
// fails the same way.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>

// The backlog of every listening socket.
constexpr int kListenBacklog = 3;

// The two listening sockets of one service (the data ports, the query ports); -1 when not open.
struct sutl_ListenPair {
  int sock1;
  int sock2;
};

// Opens a TCP socket, sets SO_REUSEADDR (a restart can bind a port whose last connections are still in
// TIME_WAIT) and TCP_NODELAY (inherited by the accepted connections), binds it to address (dotted IPv4;
// null means any local address) and port (host order; 0 picks a free port) and listens with
// backlog (kListenBacklog unless a service needs a longer queue). Returns the socket, or -1 with errno set after
// sutl_LogErrno("Socket open failed:"), sutl_LogErrno("Binding socket failed:") (also for an address that is not dotted
// IPv4, errno EINVAL) or sutl_LogErrno(" Listen on socket failed:"); nothing stays open after a failure.
int sutl_OpenListenSocket(const char* address, uint16_t port, int backlog = kListenBacklog);

// Which port of a pair could not be opened, and why.
struct sutl_ListenFailure {
  uint16_t port;  // host order
  int error;      // errno of the step that failed
};

// Opens the two listening sockets of one service with sutl_OpenListenSocket, port1 first. Returns
// true with both in pair; false after the helper's message, with pair {-1, -1}, nothing left open and
// failure naming the port (the caller adds the line that names its service).
[[nodiscard]] bool sutl_OpenListenPair(const char* address, uint16_t port1, uint16_t port2, sutl_ListenPair& pair,
                                       sutl_ListenFailure& failure);

// Closes the open sockets of pair and sets it to {-1, -1}.
void sutl_CloseListenPair(sutl_ListenPair& pair);

// Accepts one connection on listenSock, retrying when a signal interrupts the call. When peer is not
// null it receives the peer's address (zeroed first). Returns the socket, or -1 on failure (errno set).
int sutl_AcceptRetrying(int listenSock, sockaddr_in* peer);

// What a failed accept says about the next one: the one rule every server of the program follows.
enum class sutl_AcceptError {
  kNoneWaiting,     // a non-blocking socket has no connection queued: wait for the next
  kInterrupted,     // a signal interrupted the call: call again
  kConnectionLost,  // that connection failed before it was taken; the next may be taken at once
  kOutOfResources,  // descriptors or memory ran out, or a reason not known here: rest, then retry
  kListenerBroken,  // the listening socket is unusable (or was shut down)
};

// Classifies the errno of a failed accept.
sutl_AcceptError sutl_ClassifyAcceptError(int error);

// The local port sock is bound to, host order; 0 when sock is negative or the port cannot be read.
uint16_t sutl_BoundPort(int sock);

// An IPv4 address in network order as dotted decimal text ("?" if it cannot be written), for lines.
std::string sutl_AddressText(uint32_t address);
