// TCP sockets for the peer tools: connecting to the stager's ports and listening for the stager's ship
// connections. Every socket has TCP_NODELAY set, as on the stager's side. Port 0 asks the system for a
// free port, which the listener reports back.
#pragma once

#include <signal.h>

#include <string>

constexpr long kPeerMaxPort = 65535;

// Connects to host (a name or an IPv4 address) at port. Returns the socket, or -1 with error set
// ("cannot connect to HOST:PORT: reason").
int PeerConnect(const char* host, long port, std::string& error);

// Listens on the IPv4 address at port (0: any free port) and stores the bound port in boundPort.
// Returns the socket, or -1 with error set.
int PeerListen(const char* address, long port, int& boundPort, std::string& error);

// The two sockets of one pair of ports (the stager's data, query or ship ports), each -1 until it is
// open; the object closes those that are open.
struct PeerSocketPair {
  int first = -1;
  int second = -1;
  PeerSocketPair() = default;
  ~PeerSocketPair();
  PeerSocketPair(const PeerSocketPair&) = delete;
  PeerSocketPair& operator=(const PeerSocketPair&) = delete;
};

// Connects to host at port1 and then at port2, the order in which the stager accepts a pair. Returns
// false with error set when either connection fails.
bool PeerConnectPair(const char* host, long port1, long port2, PeerSocketPair& pair, std::string& error);

// Listens on the IPv4 address at port1 and at port2 (0: any free port) and stores the bound ports.
// Returns false with error set when either fails.
bool PeerListenPair(const char* address, long port1, long port2, PeerSocketPair& pair, int& boundPort1, int& boundPort2,
                    std::string& error);

// Accepts one connection. An accept interrupted by a signal is retried unless stop is set. Returns
// the connection, or -1 with error set.
int PeerAccept(int listenSock, const volatile sig_atomic_t* stop, std::string& error);
