// The frame of every connection of the stager, as the peer tools write and read it: a BE32 length N
// (kFrameLengthBytes of utl_tcpframe.h, the frame format's header), then N content bytes; N = 0 is the
// termination marker. Frames are built in place in a buffer and sent with large writes; received
// frames are read through a buffer with large reads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "peer_bytes.h"
#include "peer_signals.h"
#include "utl_tcpframe.h"

// The stager counts a frame's bytes in a signed 32-bit number; a longer frame is refused unread.
constexpr uint32_t kPeerMaxFrameBytes = INT32_MAX;

// Appends the header of a frame whose length is filled in by PeerEndFrame; returns the header's offset.
size_t PeerBeginFrame(PeerBuffer& out);
// Requires: start came from PeerBeginFrame on out, and the content since then is at most
// kPeerMaxFrameBytes.
void PeerEndFrame(PeerBuffer& out, size_t start);
// Appends a whole frame holding payload.
void PeerAppendFrame(PeerBuffer& out, const unsigned char* payload, size_t len);

// Sends all n bytes on a socket, retrying interrupted and partial sends; a closed peer gives an error,
// never a signal. On failure sets error to the system's reason.
[[nodiscard]] bool PeerSendAll(int sock, const void* bytes, size_t n, std::string& error);
// The same, waiting for room through PeerWait, so that a stop signal or the deadline ends a send that
// the peer holds up. kReady once everything is sent; on kFailed error holds the system's reason.
[[nodiscard]] PeerWaitEnd PeerSendWatched(int sock, const void* bytes, size_t n, PeerSignals* signals,
                                          const PeerDeadline& deadline, std::string& error);

// What PeerFrameReader::Next returns.
constexpr int kPeerFrameArrived = 1;
constexpr int kPeerFrameEnd = 0;  // the input ended cleanly before a frame
constexpr int kPeerFrameError = -1;
constexpr int kPeerFrameStopped = -2;   // a stop signal arrived (signals given)
constexpr int kPeerFrameTimedOut = -3;  // the deadline passed

// Reads frames from a socket or file through its own buffer.
class PeerFrameReader {
 public:
  // Reads from the descriptor input. maxRead bounds each read call: small for a deliberately slow
  // reader, large for speed. With signals, every read waits through PeerWait, so a stop signal ends
  // the wait for the next bytes.
  PeerFrameReader(int input, size_t maxRead, PeerSignals* signals = nullptr);

  // Reads the next frame, waiting no longer than deadline. Returns kPeerFrameArrived when one arrived
  // (payload and len describe its content, valid until the next call), kPeerFrameEnd when the
  // connection ended cleanly before a frame, kPeerFrameStopped or kPeerFrameTimedOut when the wait
  // ended so, kPeerFrameError otherwise with error set (a read error, a close inside a frame, a frame
  // longer than kPeerMaxFrameBytes).
  int Next(const unsigned char*& payload, uint32_t& len, std::string& error,
           const PeerDeadline& deadline = PeerDeadline::Never());

 private:
  // Reads until at least n bytes are buffered after begin. Returns kPeerFrameArrived, kPeerFrameEnd
  // at the end of the input, or a failure as Next does.
  int Fill(size_t n, const PeerDeadline& deadline, std::string& error);

  int fd;
  size_t readBytes;
  PeerSignals* stopSignals;
  // Invariant: begin <= end <= buffer.size(); bytes [begin, end) are read and not yet handed out.
  std::vector<unsigned char> buffer;
  size_t begin = 0;
  size_t end = 0;
};
