// The data receiver: the stager's only input of live records. It accepts one feeder connection on each
// data port and decodes the frames of the first record by record; every well-formed record is logged to
// the recovery files and then handed to the transfer queue, and nothing malformed is logged or queued.
// Whenever the feed pauses, every accepted record is written out to the recovery file first.
#pragma once

#include "stg_framedecoder.h"
#include "utl_bytefield.h"
#include "utl_socket.h"
#include "utl_stopnotice.h"
#include "utl_tcpframe.h"
#include "uts_stghandoff.h"
#include "uts_stgingest.h"
#include "uts_stgrecovery.h"
#include "uts_tsspec.h"

// How a feed ended (suts_StgDataReceiver::Run).
enum suts_StgFeedEnd {
  kFeedClosed,      // the feeder closed, or the feed broke off after a message; the connections are closed
  kFeedTerminated,  // a termination marker arrived; the connections are left open for the process's end
  kFeedStopped,     // the stop notice was raised; the connections are closed, the frame in hand dropped
};

// Runs on the main thread only; every member is that thread's. Records reach the organizer thread
// through the ingest path, whose hand-off mutex is held once per frame around that frame's records (once
// per kIngestBatch records in a longer frame), never while reading the socket or writing the recovery
// files.
class suts_StgDataReceiver final : private sutl_FrameWaiter {
 public:
  // Takes over two listening sockets (from sutl_OpenListenSocket; -1 makes Run's accept fail).
  // Requires: spec has at least one field; spec, recovery and handOff outlive the receiver.
  suts_StgDataReceiver(const suts_tsspec& spec, suts_StgRecovery& recovery, suts_StgHandOff& handOff, int listenSock1,
                       int listenSock2);
  // Closes every socket still open.
  ~suts_StgDataReceiver();
  suts_StgDataReceiver(const suts_StgDataReceiver&) = delete;
  suts_StgDataReceiver& operator=(const suts_StgDataReceiver&) = delete;

  // The ports the listen sockets are bound to (0 when not open).
  unsigned short BoundPort1() const { return sutl_BoundPort(listenSock1); }
  unsigned short BoundPort2() const { return sutl_BoundPort(listenSock2); }

  // Accepts one connection on the first port, then one on the second (" Accept failed:" with perror
  // and no receiving when either fails), closes both listen sockets, so that another feeder is refused
  // at once instead of queued and never read, then receives frames from the first until the feed ends.
  // The second connection is never read. Whenever nothing of the feed is waiting to be read, the
  // recovery writer's buffer is written out before the receiver waits. Once stop is raised, no further
  // frame is taken, while accepting or receiving. After a termination marker (a frame of length 0)
  // "Received Termination,aborting\n" is printed.
  suts_StgFeedEnd Run(const sutl_StopNotice& stop);

 private:
  // Waits until sock is readable; false when the stop notice was raised first.
  bool WaitForInput(int sock);
  // The feed paused: writes the log's buffer out, then waits for more or for the stop.
  bool WaitReadable(int sock) override;
  // Accepts one connection on listenSock; -1 when stopped (stopped set) or when accept failed.
  int AcceptOrStop(int listenSock, bool& stopped);
  // Closes the two listen sockets.
  void CloseListenSockets();

  suts_StgRecovery& recovery;
  suts_StgIngest ingest;         // logs each accepted record and hands it off
  suts_StgFrameDecoder decoder;  // decodes each frame into ingest, which it flushes at the frame's end
  const sutl_StopNotice* stop;   // set by Run for its duration

  int listenSock1;  // non-blocking; -1 when not open
  int listenSock2;
  int dataSock1;  // the feeder's connection, non-blocking, read frame by frame; -1 when not open
  int dataSock2;  // accepted and never read; -1 when not open

  sutl_FrameBytes field;  // one frame, read straight into reused storage
};
