// The data receiver: the stager's only input of live records. It accepts one feeder connection on each
// data port and decodes the frames of the first record by record; every well-formed record is logged to
// the recovery files and then handed to the transfer queue, and nothing malformed is logged or queued.
#pragma once

#include "utl_bytefield.h"
#include "utl_socket.h"
#include "uts_stghandoff.h"
#include "uts_stgrecovery.h"
#include "uts_tsspec.h"

// Runs on the main thread only; every member is that thread's. Records reach the organizer thread
// through the hand-off, whose mutex is held once per frame around that frame's records (once per
// kHandOffBatch records in a longer frame), never while reading the socket or writing the recovery
// files.
class suts_StgDataReceiver {
 public:
  // Requires: spec has at least one field; all three outlive the receiver.
  suts_StgDataReceiver(const suts_tsspec& spec, suts_StgRecovery& recovery, suts_StgHandOff& handOff);
  // Closes every socket still open.
  ~suts_StgDataReceiver();
  suts_StgDataReceiver(const suts_StgDataReceiver&) = delete;
  suts_StgDataReceiver& operator=(const suts_StgDataReceiver&) = delete;

  // Opens the two listen sockets (TCP_NODELAY, any local address, the given ports in host order; 0
  // picks a free port) and listens with a backlog of 3. A failure is reported with perror ("Socket open
  // failed:", "Binding socket failed:", " Listen on socket failed:") and skips the rest; Run's accept
  // then fails on that socket.
  void Listen(unsigned short port1, unsigned short port2);
  // The ports the listen sockets are bound to (0 when not bound).
  unsigned short BoundPort1() const { return sutl_BoundPort(listenSock1); }
  unsigned short BoundPort2() const { return sutl_BoundPort(listenSock2); }

  // Accepts one connection on the first port, then one on the second (" Accept failed:" with perror
  // and no receiving when either fails), then receives frames from the first until the feed ends. The
  // second connection is never read. Returns true when a termination marker (a frame of length 0)
  // arrived, after "Received Termination,aborting\n"; the connections are then left open for the
  // process's abort. On every other end both connections are closed and false is returned.
  bool Run();
  // Closes the two listen sockets.
  void CloseListenSockets();
  // Test hook (unit tests and the fuzz target): decodes content as one received frame, logging and
  // queuing its well-formed records exactly as Run does, without a connection.
  void TEST_DecodeFrame(const unsigned char* content, size_t length);

 private:
  // Results of decoding one record from the frame.
  enum RecordResult {
    kRecordAccepted,  // logged and queued
    kRecordDropped,   // refused with a message; the frame goes on with the next record
    kFrameUnreadable, // a message was printed; the rest of the frame cannot be decoded and is dropped
  };

  // Decodes every record of the received frame, which is in its read phase.
  void DecodeFrame();
  // Hands the pending records to the organizer, in their order, under one hold of its mutex.
  void HandOffPending();
  RecordResult DecodeRecord();
  // Frees the key and the first `count` value fields of the record being decoded.
  void FreeFields(int32_t count);

  const suts_tsspec& spec;
  suts_StgRecovery& recovery;
  suts_StgHandOff& handOff;

  int listenSock1;  // -1 when not open
  int listenSock2;
  int dataSock1;  // the feeder's connection, read frame by frame; -1 when not open
  int dataSock2;  // accepted and never read; -1 when not open

  sutl_NetorderByteField field;  // one frame; reused from frame to frame
  // The record being decoded: its key and its translated value fields 1 .. numFields-1 (slot i-1),
  // allocated once so that decoding allocates nothing but the fields' own heap arrays.
  sutl_RawBytefield key;
  sutl_RawBytefield* valueFields;
  // Records logged and not yet handed off: slots 0 .. pendingCount-1, oldest first.
  // Invariant: 0 <= pendingCount < kHandOffBatch between records, and 0 between frames.
  static constexpr long kHandOffBatch = 256;
  suts_StgROTransfer::Logged* pending;
  long pendingCount;
};
