// Frame building, sending and buffered frame reading for the peer tools.
#include "peer_frame.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Builds frames in a buffer, sends bytes on a socket and cuts a received byte stream back into
// frames. A writer calls PeerBeginFrame, appends the content, then calls PeerEndFrame, which puts
// the length into the space reserved. For reading, Next asks Fill for the header and then for
// header plus content, both counted from begin, and moves begin only past a whole frame. Sending
// and filling wait through PeerWait when there is a signal or deadline to watch.
size_t PeerBeginFrame(PeerBuffer& out) {
  const size_t start = out.Size();
  out.Extend(kFrameLengthBytes);
  return start;
}

void PeerEndFrame(PeerBuffer& out, size_t start) {
  // The header is not counted: with start 0 and 12 content bytes, Size() is 16 and 16 - 0 - 4
  // stores 12.
  out.PutBE32At(start, static_cast<uint32_t>(out.Size() - start - kFrameLengthBytes));
}

void PeerAppendFrame(PeerBuffer& out, const unsigned char* payload, size_t len) {
  const size_t start = PeerBeginFrame(out);
  out.AppendBytes(payload, len);
  PeerEndFrame(out, start);
}

bool PeerSendAll(int sock, const void* bytes, size_t n, std::string& error) {
  return PeerSendWatched(sock, bytes, n, nullptr, PeerDeadline::Never(), error) == PeerWaitEnd::kReady;
}

PeerWaitEnd PeerSendWatched(int sock, const void* bytes, size_t n, PeerSignals* signals, const PeerDeadline& deadline,
                            std::string& error) {
  // Without a signal or a deadline to watch, a blocking send waits by itself.
  const bool watched = signals != nullptr || !deadline.IsNever();
  const unsigned char* at = static_cast<const unsigned char*>(bytes);
  while (n > 0) {
    // MSG_DONTWAIT makes a full socket return EAGAIN, so the waiting happens in PeerWait, where a
    // stop signal or the deadline can end it.
    ssize_t sent = send(sock, at, n, MSG_NOSIGNAL | (watched ? MSG_DONTWAIT : 0));
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (watched && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const PeerWaitEnd waited = PeerWait(signals, sock, POLLOUT, deadline);
        if (waited == PeerWaitEnd::kReady) continue;
        if (waited == PeerWaitEnd::kFailed) error = strerror(errno);
        return waited;
      }
      error = strerror(errno);
      return PeerWaitEnd::kFailed;
    }
    at += sent;
    n -= static_cast<size_t>(sent);
  }
  return PeerWaitEnd::kReady;
}

PeerFrameReader::PeerFrameReader(int input, size_t maxRead, PeerSignals* signals)
    : fd(input), readBytes(maxRead), stopSignals(signals), buffer(maxRead) {}

int PeerFrameReader::Fill(size_t n, const PeerDeadline& deadline, std::string& error) {
  while (end - begin < n) {
    // Unread bytes move to the front only when n bytes would not fit behind begin: with size 100,
    // begin 90 and n 20, only 10 would.
    if (begin > 0 && buffer.size() - begin < n) {
      memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (end == buffer.size()) {
      // Grows with what arrives, so a long declared length costs memory only as its bytes come.
      size_t grown = buffer.size() * 2;
      buffer.resize(grown < begin + n ? begin + n : grown);
    }
    if (stopSignals != nullptr || !deadline.IsNever()) {
      switch (PeerWait(stopSignals, fd, POLLIN, deadline)) {
        case PeerWaitEnd::kReady: break;
        case PeerWaitEnd::kStopped: return kPeerFrameStopped;
        case PeerWaitEnd::kTimedOut: return kPeerFrameTimedOut;
        case PeerWaitEnd::kFailed: error = strerror(errno); return kPeerFrameError;
      }
    }
    size_t room = buffer.size() - end;
    // May read past the n bytes wanted; the surplus stays buffered, and a later call that finds
    // enough there returns without waiting or reading.
    ssize_t got = read(fd, buffer.data() + end, room < readBytes ? room : readBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = strerror(errno);
      return kPeerFrameError;
    }
    if (got == 0) return kPeerFrameEnd;
    end += static_cast<size_t>(got);
  }
  return kPeerFrameArrived;
}

int PeerFrameReader::Next(const unsigned char*& payload, uint32_t& len, std::string& error,
                          const PeerDeadline& deadline) {
  int filled = Fill(kFrameLengthBytes, deadline, error);
  if (filled < 0) return filled;
  if (filled == kPeerFrameEnd) {
    if (end == begin) return kPeerFrameEnd;
    error = "connection closed inside a frame length (" + std::to_string(end - begin) + " of " +
            std::to_string(kFrameLengthBytes) + " bytes)";
    return kPeerFrameError;
  }
  len = PeerLoadBE32(buffer.data() + begin);
  if (len > kPeerMaxFrameBytes) {
    error = "frame of " + std::to_string(len) + " bytes is longer than any the stager sends";
    return kPeerFrameError;
  }
  // begin still points at the header, so the header is counted again. A stop or timeout here keeps
  // the partial frame, and a later Next resumes it.
  filled = Fill(kFrameLengthBytes + len, deadline, error);
  if (filled < 0) return filled;
  if (filled == kPeerFrameEnd) {
    error = "connection closed inside a frame (" + std::to_string(end - begin - kFrameLengthBytes) + " of " +
            std::to_string(len) + " bytes)";
    return kPeerFrameError;
  }
  // Taken only after the last Fill, which may move or reallocate the buffer.
  payload = buffer.data() + begin + kFrameLengthBytes;
  begin += kFrameLengthBytes + len;
  return kPeerFrameArrived;
}
