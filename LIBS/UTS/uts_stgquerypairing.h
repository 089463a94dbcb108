// Pairing of the two connections of one client: a client connects the first port (the query request
// port, the first data port) first, then the second (the reply port, the second data port), from one
// address. A second connection is paired only with a first connection from its own address that is
// still open and waiting, the one that has waited longest (clients that share an address connect one
// after the other); a first connection waits only until its deadline, so a stray one holds up the
// clients after it for that long at most. The query engine and the data receiver in serve mode pair
// their connections this way.
#pragma once

#include <stdint.h>

#include <chrono>
#include <vector>

// How long a first connection waits for its partner, in milliseconds, on the query ports and on the
// data ports alike.
constexpr int kStgPairingWaitMs = 5000;

// One thread only: the thread that accepts the connections (the query thread, or the main thread for
// the data ports); each has its own.
// Invariants: every waiting socket is open and owned here until it is taken out; a socket waits once.
class suts_StgQueryPairing {
 public:
  using Clock = std::chrono::steady_clock;

  // A request connection waiting for its reply connection.
  struct Waiting {
    int sock;
    uint32_t address;  // the peer's IPv4 address, network order
    Clock::time_point deadline;
  };

  suts_StgQueryPairing() = default;
  suts_StgQueryPairing(const suts_StgQueryPairing&) = delete;
  suts_StgQueryPairing& operator=(const suts_StgQueryPairing&) = delete;

  // Takes over sock, a request connection from address, to wait until deadline.
  void AddRequest(int sock, uint32_t address, Clock::time_point deadline);
  // Takes out the partner of a reply connection from address: the open request connection from that
  // address that has waited longest; -1 when none waits. Waiting connections from that address that
  // their client has closed meanwhile are taken out too and appended to closed, for the caller to close.
  int TakePartner(uint32_t address, std::vector<int>* closed);
  // Takes out, into expired, every waiting connection whose deadline is not after now.
  void TakeExpired(Clock::time_point now, std::vector<Waiting>* expired);
  // Takes out every waiting connection, into all.
  void TakeAll(std::vector<Waiting>* all);
  // The earliest deadline; false when nothing waits.
  bool NextDeadline(Clock::time_point* when) const;

 private:
  std::vector<Waiting> waiting;  // in the order they were accepted
};

// Whether the peer of a connected socket has closed it (or it failed) with nothing left to read: the
// end of the stream is next. Never blocks and consumes nothing.
bool suts_StgPeerHasClosed(int sock);
