// The data receiver: the stager's only input of live records. One loop, multiplexed with poll on the
// main thread, serves every mode: by default it accepts one feeder's pair of connections, closes the
// listening sockets and runs until that feed ends; in serve mode it keeps listening and reads any
// number of feeders at once. Every well-formed record is logged to the recovery files and then handed
// to the transfer queue, and nothing malformed is logged or queued; frames of one feeder keep their
// order, and a feeder that goes away costs only its own partial frame. Whenever the feed pauses,
// every accepted record is written out to the recovery file first; with acknowledged feeds, each feeder
// then learns on its second connection how many of its records are logged. With a backlog limit, the
// receiver stops reading while this run's recovery files hold more than the limit.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "stg_framedecoder.h"
#include "utl_bytefield.h"
#include "utl_socket.h"
#include "utl_stopnotice.h"
#include "utl_tcpframe.h"
#include "uts_stghandoff.h"
#include "uts_stgingest.h"
#include "uts_stgquerypairing.h"
#include "uts_stgrecovery.h"
#include "uts_tsspec.h"

// How a feed ended (suts_StgDataReceiver::Run).
enum suts_StgFeedEnd {
  kFeedClosed,      // the feeder closed, or the feed broke off after a message; the connections are closed
  kFeedTerminated,  // a termination marker arrived; the connections are left open for the process's end
  kFeedStopped,     // the stop notice was raised; the connections are closed, the frame in hand dropped
};

// Whether the receiver keeps its data ports open for any number of feeders (--serve).
enum class suts_StgFeeders { kOne, kMany };
// Whether each feeder's logged records are acknowledged on its second connection (--feed-acks).
enum class suts_StgFeedAcks { kOff, kOn };

// What the receiver does beyond the default of one unacknowledged feeder without a backlog limit.
struct suts_StgReceiverOptions {
  suts_StgFeeders feeders = suts_StgFeeders::kOne;
  suts_StgFeedAcks acks = suts_StgFeedAcks::kOff;
  // Reading pauses while this run's recovery files hold more bytes (0: no limit, never paused).
  uint64_t maxBacklogBytes = 0;
  // How long a first data connection waits for its second one, in serve mode.
  int pairingMs = kStgPairingWaitMs;
};

// While paused by the backlog, how often the receiver looks at it again: shipped files are deleted
// by the shipper's confirmations, which do not wake the main thread.
constexpr int kBacklogPollMs = 50;
// Reading resumes once the backlog is at most this many quarters of the limit.
constexpr uint64_t kBacklogResumeQuarters = 3;
// With a limit, no recovery file grows past this part of it: the newest files hold records of buckets
// still open, which are confirmed only once newer records move the window on, so a file as large as
// the limit would keep the backlog above the resume mark for good.
constexpr uint64_t kBacklogFileParts = 8;

// Runs on the main thread only; every member is that thread's. Records reach the organizer thread
// through the ingest path, whose hand-off mutex is held once per frame around that frame's records (once
// per kIngestBatch records in a longer frame), never while reading the sockets or writing the recovery
// files.
class suts_StgDataReceiver final {
 public:
  // Takes over two listening sockets (from sutl_OpenListenSocket; -1 makes Run's accept fail).
  // Requires: spec has at least one field; spec, recovery and handOff outlive the receiver.
  suts_StgDataReceiver(const suts_tsspec& spec, suts_StgRecovery& recovery, suts_StgHandOff& handOff, int listenSock1,
                       int listenSock2, const suts_StgReceiverOptions& options = suts_StgReceiverOptions{});
  // Closes every socket still open.
  ~suts_StgDataReceiver();
  suts_StgDataReceiver(const suts_StgDataReceiver&) = delete;
  suts_StgDataReceiver& operator=(const suts_StgDataReceiver&) = delete;

  // The ports the listen sockets are bound to (0 when not open).
  unsigned short BoundPort1() const { return sutl_BoundPort(listenSock1); }
  unsigned short BoundPort2() const { return sutl_BoundPort(listenSock2); }

  // With one feeder: accepts one connection on the first port, then one on the second (" Accept
  // failed:" with perror and no receiving when either fails), closes both listen sockets, so that
  // another feeder is refused at once instead of queued and never read, then receives frames from the
  // first until the feed ends. Without acknowledgements the second connection is never read or
  // written. After a termination marker (a frame of length 0) "Received Termination,aborting\n" is
  // printed; every other end closes both connections.
  // With many feeders: serves feeders until stop is raised (kFeedStopped); a feeder that closes, sends
  // a termination marker or breaks off ends only its own feed, with a line saying so.
  // In both: whenever nothing of the feed is waiting to be read, the recovery writer's buffer is
  // written out before the receiver waits; once stop is raised, no further frame is taken, while
  // accepting or receiving.
  suts_StgFeedEnd Run(const sutl_StopNotice& stop);

 private:
  struct Feeder;
  // What reading a feeder's connection came to; kTerminated, with one feeder only, ends the run with
  // the feeder's connections left open.
  enum class ReadResult { kWouldBlock, kMore, kEnded, kTerminated };

  // The loop of every mode: the feeders multiplexed with poll until the run ends.
  suts_StgFeedEnd RunFeeders();
  // Waits until sock is readable; false when the stop notice was raised first.
  bool WaitForInput(int sock);
  // Accepts one connection on listenSock; -1 when stopped (stopped set) or when accept failed.
  int AcceptOrStop(int listenSock, bool& stopped);
  // Closes the two listen sockets.
  void CloseListenSockets();
  // Accepts the one feeder's two connections into *sock1 and *sock2 and closes the listen sockets;
  // false, with none open, after the accept's line or when stopped (stopped set).
  bool AcceptOneFeeder(int* sock1, int* sock2, bool& stopped);
  // With one feeder, the run is over: closes the connections of a feed still open, with no line.
  void CloseOneFeed();

  // Serve mode: accepts every waiting first connection, then every waiting second connection,
  // pairing each with its first; false when a listening socket is unusable (reported).
  bool AcceptFeeders();
  // Accepts one connection; -1 when none waits or the accept failed (kept in *broken when the
  // listening socket cannot be used any more; reported).
  int AcceptOne(int listenSock, uint32_t* address, bool* broken);
  // Starts reading the paired connections of a new feeder.
  void AddFeeder(int sock1, int sock2, uint32_t address);
  // Closes the first connections whose partner did not come in time, with a line each.
  void CloseUnpaired();
  // Reads and decodes frames of feeder until its connection has nothing waiting, a turn's frames are
  // taken, or the feed ends (reported).
  ReadResult ReadFeeder(Feeder& feeder);
  // Reads what is waiting of the current frame; kMore once a frame is complete and decoded.
  ReadResult ReadFrame(Feeder& feeder);
  // Ends a feed: a last acknowledgement when its records are out, the line naming why, the sockets.
  void EndFeed(Feeder& feeder, const char* why);
  // Sends (or goes on sending) the acknowledgement of every feeder with frames not yet acknowledged.
  // Requires: the recovery writer's buffer was written out since those frames were decoded.
  void AcknowledgeAll();
  // Begins the acknowledgement of feeder's frames not yet acknowledged, unless one is still going out,
  // and sends what its second connection takes now; false when that connection cannot take it (it is
  // closed then, and the caller ends the feed).
  [[nodiscard]] bool SendAck(Feeder& feeder);
  // Ends feeder's feed after SendAck failed, naming why.
  void EndFeedAfterAck(Feeder& feeder);
  // Whether this run's recovery files hold more than the limit while shipped files can still shrink
  // them (a closed file waits for confirmations).
  bool OverBacklog() const;
  // Pauses or resumes reading by the backlog, with the line for each change.
  void CheckBacklog();
  // The poll time-out when nothing is waiting to be read: the next pairing deadline or the backlog check.
  int IdleTimeoutMs() const;

  suts_StgRecovery& recovery;
  suts_StgIngest ingest;         // logs each accepted record and hands it off
  suts_StgFrameDecoder decoder;  // decodes each frame into ingest, which it flushes at the frame's end
  const suts_StgReceiverOptions options;
  const sutl_StopNotice* stop;  // set by Run for its duration

  int listenSock1;  // non-blocking; -1 when not open
  int listenSock2;

  // Invariants: 1. every feeder in feeders has both connections open, unless it is ended; 2. a
  // feeder's ackedFrames <= framesDone; 3. paused only with a backlog limit; 4. with one feeder, at
  // most one feeder is ever added, and the listening sockets are closed before it is.
  std::vector<std::unique_ptr<Feeder>> feeders;           // in the order they were paired
  suts_StgQueryPairing pairing;                           // first data connections waiting for their second
  unsigned long feedsStarted = 0;                         // numbers the feeds, 1 for the first
  bool paused = false;                                    // reading waits for the backlog to shrink
  bool acceptFailing = false;                             // the last accept failed for want of resources
  suts_StgQueryPairing::Clock::time_point acceptsResume;  // the data listen sockets rest until then
};
