// Frame sending and receiving on TCP sockets; the receive also serves non-blocking sockets with a waiter.
#include "utl_tcpframe.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "utl_log.h"
#include "utl_sys.h"

namespace {

// Sends all len bytes, completing partial sends and retrying EINTR. -1 after sutl_LogErrno(headPrefix)
// when a send fails before the first headBytes went out, after sutl_LogErrno(prefix) otherwise.
int SendAll(int sock, const unsigned char* bytes, size_t len, const char* prefix, size_t headBytes = 0,
            const char* headPrefix = nullptr) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = sutl_TheSys().Send(sock, bytes + done, len - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      sutl_LogErrno(sutl_LogLevel::kError, "", done < headBytes ? headPrefix : prefix);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes a frame's length, big-endian, into the kFrameLengthBytes at front.
void PutLength(unsigned char* front, uint32_t length) {
  front[0] = static_cast<unsigned char>(length >> 24);
  front[1] = static_cast<unsigned char>(length >> 16);
  front[2] = static_cast<unsigned char>(length >> 8);
  front[3] = static_cast<unsigned char>(length);
}

// Returned by ReadOnce when the waiter gave up.
constexpr ssize_t kReadGivenUp = -2;

// One read, retried on EINTR; on a non-blocking socket with nothing to read, waits through the waiter
// (when there is one) and reads again.
ssize_t ReadOnce(int sock, unsigned char* bytes, size_t len, sutl_FrameWaiter* waiter) {
  for (;;) {
    const ssize_t n = read(sock, bytes, len);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (waiter == nullptr || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    if (!waiter->WaitReadable(sock)) return kReadGivenUp;
  }
}

// Where a receive puts a frame's content: a byte field, filled through a stack chunk.
class ByteFieldStore {
 public:
  explicit ByteFieldStore(sutl_NetorderByteField& f) : field(f) {}
  void Reset() { field.Reset(); }
  // Room for the next read of at most remaining bytes: its start, and its size in *room.
  unsigned char* Room(uint32_t remaining, size_t* room) {
    *room = remaining < static_cast<uint32_t>(kFrameChunkBytes) ? remaining : kFrameChunkBytes;
    return chunk;
  }
  void Took(size_t n) { field.AddBytes(chunk, n); }
  // The content is complete; false when the field does not hold length bytes.
  bool Finish(uint32_t length) {
    field.Flush();
    if (field.numBytes != static_cast<int32_t>(length)) return false;
    field.StartRead();
    return true;
  }

 private:
  sutl_NetorderByteField& field;
  unsigned char chunk[kFrameChunkBytes];
};

// The receive of every entry point; a null waiter reads as a blocking socket would.
template <class Store>
int ReceiveFrame(int sock, Store& store, sutl_FrameWaiter* waiter) {
  store.Reset();
  unsigned char prefix[kFrameLengthBytes];
  size_t got = 0;
  while (got < static_cast<size_t>(kFrameLengthBytes)) {
    ssize_t n = ReadOnce(sock, prefix + got, kFrameLengthBytes - got, waiter);
    if (n == kReadGivenUp) return kFrameGivenUp;
    if (n < 0) {
      sutl_LogErrno(sutl_LogLevel::kError, "", "Socket Receiver:");
      return -1;
    }
    if (n == 0) {
      if (got == 0) return 0;
      sutl_Log(sutl_LogLevel::kError, "", "Incomplete bytefield length read!\n");
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  uint32_t length = (static_cast<uint32_t>(prefix[0]) << 24) | (static_cast<uint32_t>(prefix[1]) << 16) |
                    (static_cast<uint32_t>(prefix[2]) << 8) | static_cast<uint32_t>(prefix[3]);
  if (length > static_cast<uint32_t>(INT32_MAX)) {
    sutl_Log(sutl_LogLevel::kError, "", "ERROR, bytefield size doesn't match declaration!\n");
    return -1;
  }
  uint32_t remaining = length;
  while (remaining > 0) {
    size_t want = 0;
    unsigned char* into = store.Room(remaining, &want);
    ssize_t n = ReadOnce(sock, into, want, waiter);
    if (n == kReadGivenUp) return kFrameGivenUp;
    if (n < 0) {
      sutl_LogErrno(sutl_LogLevel::kError, "", "Socket Receiver:");
      return -1;
    }
    if (n == 0) {
      sutl_Log(sutl_LogLevel::kError, "", "Socket Receiver: socket closed prematurely!\n");
      return -1;
    }
    store.Took(static_cast<size_t>(n));
    remaining -= static_cast<uint32_t>(n);
  }
  if (!store.Finish(length)) {
    sutl_Log(sutl_LogLevel::kError, "", "ERROR, bytefield size doesn't match declaration!\n");
    return -1;
  }
  return 1;
}

}  // namespace

int sutl_TCPSockSendBF(int sock, sutl_NetorderByteField& field, std::vector<unsigned char>& staging) {
  const uint32_t length = static_cast<uint32_t>(field.numBytes);
  const size_t frameBytes = kFrameLengthBytes + static_cast<size_t>(length);
  const size_t room = frameBytes < kFrameSendBytes ? frameBytes : kFrameSendBytes;  // bytes per send
  if (staging.size() < room) staging.resize(room);
  PutLength(staging.data(), length);
  field.StartRead();
  size_t headBytes = kFrameLengthBytes;  // the length bytes still to go out
  size_t used = kFrameLengthBytes;
  for (;;) {
    const size_t rest = static_cast<size_t>(field.numBytes);
    const size_t n = room - used < rest ? room - used : rest;
    field.GetBytes(staging.data() + used, n);
    used += n;
    if (SendAll(sock, staging.data(), used, "Socket Sender:", headBytes, "ERROR  Sender:") < 0) return -1;
    if (field.numBytes == 0) return 0;
    headBytes = 0;
    used = 0;
  }
}

int sutl_TCPSockSendBF(int sock, sutl_NetorderByteField& field) {
  std::vector<unsigned char> staging;
  return sutl_TCPSockSendBF(sock, field, staging);
}

int sutl_TCPSockSendFrame(int sock, sutl_FrameBuffer& frame) {
  PutLength(frame.bytes.data(), static_cast<uint32_t>(frame.ContentBytes()));
  return SendAll(sock, frame.bytes.data(), frame.used, "Socket Sender:");
}

int sutl_TCPSockRecvBF(int sock, sutl_NetorderByteField& field) {
  ByteFieldStore store(field);
  return ReceiveFrame(sock, store, nullptr);
}

unsigned char* sutl_FrameBytes::Room(uint32_t remaining, size_t* room) {
  if (bytes.size() - filled < remaining) {
    // Grows with what arrives (at most doubling), never at once to a length a peer merely announced.
    const size_t grown = bytes.size() < kFirstBytes ? kFirstBytes : 2 * bytes.size();
    const size_t wanted = grown < filled + remaining ? grown : filled + remaining;
    if (wanted > bytes.size()) bytes.resize(wanted);
  }
  const size_t space = bytes.size() - filled;
  *room = remaining < space ? remaining : space;
  return bytes.data() + filled;
}

void sutl_FrameBytes::Assign(const unsigned char* content, size_t length) {
  Reset();
  if (bytes.size() < length) bytes.resize(length);
  if (length > 0) memcpy(bytes.data(), content, length);
  filled = length;
  numBytes = static_cast<int32_t>(length);
}

int sutl_TCPSockRecvFrame(int sock, sutl_FrameBytes& frame, sutl_FrameWaiter& waiter) {
  return ReceiveFrame(sock, frame, &waiter);
}
