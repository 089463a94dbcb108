// The frame format of every TCP connection: a 4-byte big-endian length N, then N content bytes; a
// frame of length 0 is the termination marker. Sending and receiving of frames live here only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "utl_bytefield.h"

// Size of the length prefix of a frame.
constexpr int kFrameLengthBytes = 4;
// A byte field's content is received in pieces of at most this many bytes.
constexpr int kFrameChunkBytes = 4096;

// Content is handed to the kernel in sends of at most this many bytes, the length counted.
constexpr size_t kFrameSendBytes = 1 << 20;

// Requires: field is flushed. Sends its content as one frame (MSG_NOSIGNAL, so a closed peer gives an
// error, not a signal; partial sends are completed in order; EINTR retried) and consumes it. The length
// and the content are copied into staging and handed to the kernel together in sends of up to
// kFrameSendBytes (one for most frames), not one for the length and one per piece; staging keeps its
// storage for the next frame. Returns 0 on success, -1 after sutl_LogErrno("ERROR  Sender:") when a
// send fails before the whole length went out or sutl_LogErrno("Socket Sender:") when one fails after it.
int sutl_TCPSockSendBF(int sock, sutl_NetorderByteField& field, std::vector<unsigned char>& staging);
// As above, with a staging buffer of its own.
int sutl_TCPSockSendBF(int sock, sutl_NetorderByteField& field);

// One frame built in one contiguous buffer: room for the length at the front, then the content appended
// as big-endian numbers and bytes, for sutl_TCPSockSendFrame to send in one write. Reused from frame
// to frame, it stops allocating once it has held its largest frame. Belongs to one thread.
// Invariant: kFrameLengthBytes <= used <= bytes.size(); the content is bytes[kFrameLengthBytes, used).
class sutl_FrameBuffer {
 public:
  sutl_FrameBuffer() : bytes(kFrameLengthBytes), used(kFrameLengthBytes) {}
  sutl_FrameBuffer(const sutl_FrameBuffer&) = delete;
  sutl_FrameBuffer& operator=(const sutl_FrameBuffer&) = delete;

  // Drops the content; the storage stays for reuse.
  void Reset() { used = kFrameLengthBytes; }
  void AddBE32(uint32_t v) {
    v = __builtin_bswap32(v);
    AddBytes(&v, sizeof v);
  }
  void AddBE64(uint64_t v) {
    v = __builtin_bswap64(v);
    AddBytes(&v, sizeof v);
  }
  void AddBytes(const void* p, size_t n) {
    if (used + n > bytes.size()) bytes.resize(used + n > 2 * bytes.size() ? used + n : 2 * bytes.size());
    memcpy(bytes.data() + used, p, n);
    used += n;
  }
  size_t ContentBytes() const { return used - kFrameLengthBytes; }
  // The content bytes, for a reader of the frame that was not sent.
  const unsigned char* Content() const { return bytes.data() + kFrameLengthBytes; }

 private:
  friend int sutl_TCPSockSendFrame(int sock, sutl_FrameBuffer& frame);
  std::vector<unsigned char> bytes;
  size_t used;
};

// Sends frame's content as one frame, the same bytes sutl_TCPSockSendBF sends for that content, handed
// to the kernel in one send, so a peer waiting for the frame is woken once, not once per piece (partial
// sends are completed in order, EINTR retried, MSG_NOSIGNAL). The content stays in frame. Returns 0 on
// success, -1 after sutl_LogErrno("Socket Sender:").
int sutl_TCPSockSendFrame(int sock, sutl_FrameBuffer& frame);

// Receives one frame into field: Reset, the content, Flush, StartRead. The 4-byte length is read until
// complete (it may arrive in pieces); reads retry on EINTR. Returns 1 when a frame arrived (numBytes
// is its length; 0 is the termination marker, which the caller reports), 0 when the peer closed
// before a frame began (no message), -1 on every other end, after one of: sutl_LogErrno("Socket Receiver:"),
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

// One received frame's content in one contiguous buffer, read front to back with the byte field's read
// calls (numBytes, GetBE32, GetBE64, GetBytes), so that a record decoder serves both. Reused from frame
// to frame, it stops allocating once it has held its largest frame; it grows with the bytes that
// arrive, never to a length that was only announced. Belongs to one thread.
// Invariants: filled <= bytes.size(); once a frame is complete, readOffset + numBytes == filled and
// bytes[readOffset, filled) are the bytes not yet read.
class sutl_FrameBytes {
 public:
  int32_t numBytes = 0;  // bytes received and not yet read

  sutl_FrameBytes() = default;
  sutl_FrameBytes(const sutl_FrameBytes&) = delete;
  sutl_FrameBytes& operator=(const sutl_FrameBytes&) = delete;

  // Requires (each Get): at least that many bytes remain to be read.
  uint32_t GetBE32() {
    uint32_t v;
    GetBytes(&v, sizeof v);
    return __builtin_bswap32(v);
  }
  uint64_t GetBE64() {
    uint64_t v;
    GetBytes(&v, sizeof v);
    return __builtin_bswap64(v);
  }
  void GetBytes(void* p, size_t n) {
    memcpy(p, bytes.data() + readOffset, n);
    readOffset += n;
    numBytes -= static_cast<int32_t>(n);
  }
  // Replaces the content with a copy of length bytes, ready to be read (for tests and fuzzing).
  void Assign(const unsigned char* content, size_t length);

  // The receive's side (sutl_TCPSockRecvFrame): empty, then room for each read of at most remaining
  // bytes, then the bytes that read took, then the check that length bytes arrived.
  void Reset() {
    numBytes = 0;
    readOffset = 0;
    filled = 0;
  }
  unsigned char* Room(uint32_t remaining, size_t* room);
  void Took(size_t n) { filled += n; }
  [[nodiscard]] bool Finish(uint32_t length) {
    numBytes = static_cast<int32_t>(filled);
    return filled == length;
  }

 private:
  static constexpr size_t kFirstBytes = 64 * 1024;

  std::vector<unsigned char> bytes;
  size_t readOffset = 0;
  size_t filled = 0;
};

// Receives one frame into frame, as sutl_TCPSockRecvBF does into a byte field (the same results and
// messages), on a non-blocking socket: every read that finds nothing waiting (EAGAIN) calls
// waiter.WaitReadable first, so the waiter runs only when the feed pauses and costs nothing while data
// keeps arriving. The content is read straight into the frame's buffer, as much at a time as the frame
// still needs and the buffer holds. Returns as sutl_TCPSockRecvBF does, or kFrameGivenUp, with the
// frame's bytes read so far dropped.
int sutl_TCPSockRecvFrame(int sock, sutl_FrameBytes& frame, sutl_FrameWaiter& waiter);
