// TCP sockets for the peer tools: connecting to the stager's ports and listening for the stager's ship
// connections. Every socket has TCP_NODELAY set, as on the stager's side, and is closed on exec, so a
// program started later (a test's next child) holds none of them open. Port 0 asks the system for a
// free port, which the listener reports back.
#pragma once

#include <string>

#include "peer_signals.h"

constexpr long kPeerMaxPort = 65535;

// How long a connect may wait, and the stop signals that cut it short.
struct PeerConnectWatch {
  PeerSignals* signals = nullptr;
  PeerDeadline deadline = PeerDeadline::Never();
};

// Connects to host (a name or an IPv4 address) at port. Returns the socket, or -1 with error set
// ("cannot connect to HOST:PORT: reason"; the reason is "no connection within S s" once the deadline
// passes, and "stopped by a signal" when a stop signal arrives).
int PeerConnect(const char* host, long port, std::string& error, const PeerConnectWatch& watch = {});

// Listens on the IPv4 address at port (0: any free port) and stores the bound port in boundPort.
// The listening socket does not block; PeerAccept waits for it. Returns the socket, or -1 with error
// set.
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

// Connects to host at port1 and then at port2, the order in which the stager accepts a pair, both
// within the watch's deadline. Returns false with error set when either connection fails.
bool PeerConnectPair(const char* host, long port1, long port2, PeerSocketPair& pair, std::string& error,
                     const PeerConnectWatch& watch = {});

// Listens on the IPv4 address at port1 and at port2 (0: any free port) and stores the bound ports.
// Returns false with error set when either fails.
bool PeerListenPair(const char* address, long port1, long port2, PeerSocketPair& pair, int& boundPort1, int& boundPort2,
                    std::string& error);

// Waits for one connection on a socket from PeerListen and accepts it (a blocking socket). A stop
// signal (signals given) ends the wait: -1 with signals->Stopped(). Returns the connection, or -1 with
// error set.
int PeerAccept(int listenSock, PeerSignals* signals, std::string& error);

// Whether the peer of the connection sock has closed its end, or the connection has failed, seen
// without waiting. For a connection the peer never writes to (the stager's data connections), either
// means the peer is gone.
[[nodiscard]] bool PeerHungUp(int sock);
