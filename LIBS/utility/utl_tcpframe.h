// The frame format of every TCP connection: a 4-byte big-endian length N, then N content bytes; a
// frame of length 0 is the termination marker. Sending and receiving of frames live here only.
#pragma once

#include <stdint.h>

#include "utl_bytefield.h"

// Size of the length prefix of a frame.
constexpr int kFrameLengthBytes = 4;
// Content is sent and received in pieces of at most this many bytes.
constexpr int kFrameChunkBytes = 4096;

// Requires: field is flushed. Sends its content as one frame (MSG_NOSIGNAL, so a closed peer gives an
// error, not a signal; partial sends are completed in order; EINTR retried) and consumes it. Returns
// 0 on success, -1 after perror("ERROR  Sender:") while sending the length or
// perror("Socket Sender:") while sending the content; the field is then partly consumed.
int sutl_TCPSockSendBF(int sock, sutl_NetorderByteField& field);

// Receives one frame into field: Reset, the content, Flush, StartRead. The 4-byte length is read until
// complete (it may arrive in pieces); reads retry on EINTR. Returns 1 when a frame arrived (numBytes
// is its length; 0 is the termination marker, which the caller reports), 0 when the peer closed
// before a frame began (no message), -1 on every other end, after one of: perror("Socket Receiver:"),
// "Incomplete bytefield length read!\n" (closed after 1 to 3 length bytes),
// "Socket Receiver: socket closed prematurely!\n" (closed inside the content),
// "ERROR, bytefield size doesn't match declaration!\n" (the count differs from the length, or the
// length exceeds what a byte field can hold).
int sutl_TCPSockRecvBF(int sock, sutl_NetorderByteField& field);

// What a receive on a non-blocking socket does when nothing is waiting to be read: WaitReadable blocks
// until sock can be read again and returns true, or returns false to give the frame up.
class sutl_FrameWaiter {
 public:
  virtual bool WaitReadable(int sock) = 0;

 protected:
  ~sutl_FrameWaiter() = default;
};

// Returned by the waiting receive when its waiter gave the frame up; nothing is printed.
constexpr int kFrameGivenUp = -2;

// sutl_TCPSockRecvBF on a non-blocking socket: every read that finds nothing waiting (EAGAIN) calls
// waiter.WaitReadable first, so the waiter runs only when the feed pauses and costs nothing while data
// keeps arriving. Returns as sutl_TCPSockRecvBF does, or kFrameGivenUp, with the frame's bytes read so
// far dropped.
int sutl_TCPSockRecvBF(int sock, sutl_NetorderByteField& field, sutl_FrameWaiter& waiter);
