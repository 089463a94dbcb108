// Frame building, sending and buffered frame reading for the peer tools.
#include "peer_frame.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Builds length-prefixed frames, sends bytes until none are left, and cuts incoming bytes back
// into frames. A writer opens a frame by reserving its header, appends the content and closes it,
// which computes the length; the frame's start is kept as an offset because the buffer may move as
// it grows. A reader calls Next, which has Fill buffer first the header and then the whole frame.
// Both work on the window [begin, end) of one buffer, and Next moves begin only once a frame is
// complete.
size_t PeerBeginFrame(PeerBuffer& out) {
  const size_t start = out.Size();
  out.Extend(kPeerFrameHeaderBytes);
  return start;
}

// The length leaves out the header itself: a frame started at offset 10 in a buffer now 34 bytes
// long gets length 20.
void PeerEndFrame(PeerBuffer& out, size_t start) {
  out.PutBE32At(start, static_cast<uint32_t>(out.Size() - start - kPeerFrameHeaderBytes));
}

void PeerAppendFrame(PeerBuffer& out, const unsigned char* payload, size_t len) {
  const size_t start = PeerBeginFrame(out);
  out.AppendBytes(payload, len);
  PeerEndFrame(out, start);
}

bool PeerSendAll(int sock, const void* bytes, size_t n, std::string& error) {
  const unsigned char* at = static_cast<const unsigned char*>(bytes);
  while (n > 0) {
    ssize_t sent = send(sock, at, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      error = strerror(errno);
      return false;
    }
    at += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

PeerFrameReader::PeerFrameReader(int input, size_t maxRead, const volatile sig_atomic_t* stopFlag)
    : fd(input), readBytes(maxRead), stop(stopFlag), buffer(maxRead) {}

int PeerFrameReader::Fill(size_t n, std::string& error) {
  while (end - begin < n) {
    // Slides the unread bytes to the front only when n bytes do not fit behind begin. This
    // overwrites frames already handed out, which is why a payload lasts only until the next call.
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
    size_t room = buffer.size() - end;
    ssize_t got = read(fd, buffer.data() + end, room < readBytes ? room : readBytes);
    if (got < 0) {
      if (errno == EINTR && (stop == nullptr || *stop == 0)) continue;
      error = strerror(errno);
      return -1;
    }
    // Bytes of an unfinished frame stay in [begin, end), so Next can tell a clean end from a cut
    // one.
    if (got == 0) return 0;
    end += static_cast<size_t>(got);
  }
  return 1;
}

int PeerFrameReader::Next(const unsigned char*& payload, uint32_t& len, std::string& error) {
  int filled = Fill(kPeerFrameHeaderBytes, error);
  if (filled < 0) return -1;
  if (filled == 0) {
    if (end == begin) return 0;
    error = "connection closed inside a frame length (" + std::to_string(end - begin) + " of 4 bytes)";
    return -1;
  }
  len = PeerLoadBE32(buffer.data() + begin);
  if (len > kPeerMaxFrameBytes) {
    error = "frame of " + std::to_string(len) + " bytes is longer than any the stager sends";
    return -1;
  }
  // The header is counted again because begin still points at it.
  filled = Fill(kPeerFrameHeaderBytes + len, error);
  if (filled < 0) return -1;
  if (filled == 0) {
    error = "connection closed inside a frame (" + std::to_string(end - begin - kPeerFrameHeaderBytes) + " of " +
            std::to_string(len) + " bytes)";
    return -1;
  }
  payload = buffer.data() + begin + kPeerFrameHeaderBytes;
  begin += kPeerFrameHeaderBytes + len;
  return 1;
}
