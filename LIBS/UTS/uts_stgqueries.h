// The query engine: answers range queries (one key, an inclusive time range) over the records that the
// organizer still holds in its open buckets. It only reads the staging store, under the organizer's read
// locks. One thread serves every client pair (a request and a reply connection from one address), one
// request at a time; a client that goes away or stops reading its replies loses its pair, and no client
// can hold the others back for longer than the stall time. A failed accept (too many open files, say)
// is counted and retried; it never ends the thread.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <vector>

#include "utl_lock.h"
#include "utl_socket.h"
#include "utl_wakepipe.h"
#include "uts_stgqueryanswer.h"
#include "uts_stgquerypairing.h"
#include "uts_tsspec.h"

class suts_Stager;

// How long the engine waits for a client. Tests shorten them.
struct suts_StgQueryLimits {
  int pairingMs;  // a request connection for its reply connection
  int stallMs;    // one request of a pair: the rest of it to arrive and its whole reply to be sent, together
};
constexpr suts_StgQueryLimits kQueryDefaultLimits{kStgPairingWaitMs, 5000};

class suts_StgQueryEngine {
 public:
  // Takes over the two listening sockets (from sutl_OpenListenSocket); Start starts the query thread.
  // Requires: spec holds at least the key field and outlives the engine.
  suts_StgQueryEngine(suts_Stager* stager, const suts_tsspec* spec, const sutl_ListenPair& listening);
  // On a staging store that is not part of a stager (its pieces outlive the engine): opens the two
  // listening sockets itself; Start starts the query thread, whatever failed before.
  suts_StgQueryEngine(const suts_StgQuerySource& source, const suts_tsspec* spec, int queryPort1, int queryPort2,
                      const suts_StgQueryLimits& limits = kQueryDefaultLimits);
  // Ends the query thread (when it started) and joins it, then closes the listening sockets: the wake
  // pipe ends the thread's wait, and shutting its connections down ends a request being served, so that
  // no query runs on a staging store that is about to go away.
  ~suts_StgQueryEngine();

  // Starts the query thread; false, after "Query thread start failed: REASON", when it could not be
  // started: no query would ever be answered, so the caller ends the program. Called once, right after
  // construction, by the engine's owner. The thread ends by itself, reported, only when a listening
  // socket is unusable (not open, or an accept fails in a way no retry mends); else at the destructor.
  [[nodiscard]] bool Start();

  // The ports the listening sockets are bound to (0 when not bound); useful when 0 was asked for.
  uint16_t BoundPort1() const;
  uint16_t BoundPort2() const;

  suts_StgQueryEngine(const suts_StgQueryEngine&) = delete;
  suts_StgQueryEngine& operator=(const suts_StgQueryEngine&) = delete;

 private:
  // The query thread's connections, pairing and reply buffers; it lives on the thread's stack.
  class QueryThread;

  suts_StgQueryEngine(const suts_StgQuerySource& source, const suts_tsspec* spec, const sutl_ListenPair& listening,
                      const suts_StgQueryLimits& limits);
  // The query thread's body: serves clients until a listening socket is unusable or the engine stops.
  void Loop();

  // Set by the constructor before the query thread starts; read-only afterwards.
  const int listenSock1;  // requests arrive on connections accepted here; -1 when it could not be opened
  const int listenSock2;  // replies leave on connections accepted here; -1 when it could not be opened
  const suts_tsspec* const spec;
  const suts_StgQueryLimits limits;
  const suts_StgQuerySource source;  // the stager's organizer, or the store given to the second constructor
  sutl_WakePipe wake;                // woken by the destructor to end the thread

  pthread_t queryThread{};
  bool threadStarted = false;  // written by Start only; read by the destructor

  // Guards liveSockets and stopping.
  sutl_Mutex pairMutex;
  // Every client connection the thread holds open (waiting, or part of a pair). The thread adds a
  // connection after each accept and closes one only under the mutex, removing it; the destructor shuts
  // them all down, so it never shuts down a descriptor that was closed (and perhaps reused).
  std::vector<int> liveSockets SUTL_GUARDED_BY(pairMutex);
  // Set by the destructor before it shuts the sockets down: the thread then adopts no further
  // connection, closes those it holds and ends quietly.
  bool stopping SUTL_GUARDED_BY(pairMutex) = false;
};
