// Tests of frame sending and receiving: packet socket pairs show the sender's chunks and split a length
// into pieces; stream pairs with a forked peer cover large transfers and a peer that closes mid-frame.
#include "utl_tcpframe.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

class SocketPair {
 public:
  explicit SocketPair(int type) { EXPECT_EQ(socketpair(AF_UNIX, type, 0, fds), 0); }
  ~SocketPair() {
    CloseA();
    CloseB();
  }
  int a() const { return fds[0]; }
  int b() const { return fds[1]; }
  void CloseA() { Close(0); }
  void CloseB() { Close(1); }

 private:
  void Close(int i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
  int fds[2] = {-1, -1};
};

// A forked peer process, ended by its pid when the test is done with it.
class Peer {
 public:
  template <class Body>
  explicit Peer(Body body) {
    pid = fork();
    if (pid == 0) _exit(body());
  }
  // The peer's exit status, or -1 when it did not exit normally.
  int Join() {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Peer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

 private:
  pid_t pid = -1;
};

// A waiter for blocking sockets, where a read never finds nothing waiting.
class NeverWaits : public sutl_FrameWaiter {
 public:
  bool WaitReadable(int) override { return false; }
};

unsigned char PatternByte(size_t i) { return static_cast<unsigned char>((i * 131) ^ (i >> 8)); }

void FillField(sutl_NetorderByteField& field, size_t n) {
  for (size_t i = 0; i < n; ++i) field.AddByte(PatternByte(i));
  field.Flush();
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The length and the content go out in one send (one packet on a packet socket), not the length
// alone and then pieces of 4096, and the field is consumed; the staging buffer is reused across sizes.
TEST(FrameSend, LengthAndContentGoOutInOneSend) {
  struct Case {
    size_t bytes;
    std::string length;
  };
  const std::vector<Case> cases = {
      {0, Bytes({0, 0, 0, 0})},  // the termination marker is the length alone
      {5000, Bytes({0x00, 0x00, 0x13, 0x88})},
      {8192, Bytes({0x00, 0x00, 0x20, 0x00})},
      {3, Bytes({0, 0, 0, 3})},
  };
  std::vector<unsigned char> staging;
  for (const Case& c : cases) {
    SocketPair pair(SOCK_SEQPACKET);
    sutl_NetorderByteField field;
    FillField(field, c.bytes);
    ASSERT_EQ(sutl_TCPSockSendBF(pair.a(), field, staging), 0);
    EXPECT_EQ(field.numBytes, 0);
    EXPECT_EQ(field.words.numEntries, 0);
    pair.CloseA();
    std::vector<unsigned char> packet(16384);
    ssize_t n = recv(pair.b(), packet.data(), packet.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(4 + c.bytes)) << c.bytes;
    EXPECT_EQ(std::string(packet.begin(), packet.begin() + 4), c.length);
    for (size_t i = 0; i < c.bytes; ++i) ASSERT_EQ(packet[4 + i], PatternByte(i)) << c.bytes;
    EXPECT_EQ(recv(pair.b(), packet.data(), packet.size(), 0), 0) << "nothing after the frame";
  }
}

// A frame built in a sutl_FrameBuffer goes out as the same bytes as the byte field's send, in one
// packet; the buffer is reused across sizes, growing and shrinking.
TEST(FrameSend, FrameBufferSendsTheSameBytesInOneWrite) {
  sutl_FrameBuffer frame;
  for (size_t bytes : {size_t{5000}, size_t{0}, size_t{3}, size_t{70000}, size_t{13}}) {
    std::string expected;
    {
      SocketPair pair(SOCK_STREAM);
      sutl_NetorderByteField field;
      FillField(field, bytes);
      ASSERT_EQ(sutl_TCPSockSendBF(pair.a(), field), 0);
      pair.CloseA();
      std::vector<char> got(bytes + 8);
      ssize_t n;
      while ((n = recv(pair.b(), got.data(), got.size(), 0)) > 0) expected.append(got.data(), static_cast<size_t>(n));
    }
    frame.Reset();
    for (size_t i = 0; i < bytes; ++i) {
      const unsigned char b = PatternByte(i);
      frame.AddBytes(&b, 1);
    }
    EXPECT_EQ(frame.ContentBytes(), bytes);
    SocketPair pair(SOCK_SEQPACKET);
    ASSERT_EQ(sutl_TCPSockSendFrame(pair.a(), frame), 0);
    pair.CloseA();
    std::vector<char> packet(bytes + 8);
    const ssize_t n = recv(pair.b(), packet.data(), packet.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(expected.size())) << bytes << " bytes: one packet, length and content";
    EXPECT_EQ(std::string(packet.data(), static_cast<size_t>(n)), expected) << bytes << " bytes";
    EXPECT_EQ(recv(pair.b(), packet.data(), packet.size(), 0), 0) << "nothing after the frame";
  }
}

TEST(FrameSend, FrameBufferNumbersAreBigEndian) {
  sutl_FrameBuffer frame;
  frame.AddBE32(0x01020304);
  frame.AddBE64(0x05060708090a0b0cULL);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.Content()), frame.ContentBytes()),
            Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(FrameSend, FrameBufferToAClosedPeerFailsWithoutSignal) {
  SocketPair pair(SOCK_STREAM);
  pair.CloseB();
  sutl_FrameBuffer frame;
  frame.AddBE32(7);
  StderrCapture capture;
  EXPECT_EQ(sutl_TCPSockSendFrame(pair.a(), frame), -1);
  EXPECT_EQ(capture.Take().rfind("Socket Sender:: ", 0), 0u);
}

// Without MSG_NOSIGNAL the send would raise SIGPIPE and end this test program.
TEST(FrameSend, ClosedPeerFailsTheLengthWithoutSignal) {
  SocketPair pair(SOCK_STREAM);
  pair.CloseB();
  sutl_NetorderByteField field;
  FillField(field, 10);
  StderrCapture capture;
  EXPECT_EQ(sutl_TCPSockSendBF(pair.a(), field), -1);
  EXPECT_EQ(capture.Take().rfind("ERROR  Sender:: ", 0), 0u);
}

TEST(FrameSend, PeerClosingInsideTheContentFailsTheContent) {
  SocketPair pair(SOCK_STREAM);
  Peer peer([&] {
    pair.CloseA();
    unsigned char length[4];
    return recv(pair.b(), length, sizeof length, MSG_WAITALL) == 4 ? 0 : 1;
  });
  pair.CloseB();
  // Far more than the socket buffers hold, so the sender is still sending when the peer leaves.
  sutl_NetorderByteField field;
  FillField(field, 32 << 20);
  StderrCapture capture;
  EXPECT_EQ(sutl_TCPSockSendBF(pair.a(), field), -1);
  EXPECT_EQ(capture.Take().rfind("Socket Sender:: ", 0), 0u);
  EXPECT_EQ(peer.Join(), 0);
}

TEST(FrameRoundTrip, LargeFramesArriveWholeThenTheCloseEndsQuietly) {
  const std::vector<size_t> sizes = {1 << 20, 0, 13, 100000};
  SocketPair pair(SOCK_STREAM);
  Peer peer([&] {
    pair.CloseB();
    sutl_NetorderByteField field;
    for (size_t n : sizes) {
      FillField(field, n);
      if (sutl_TCPSockSendBF(pair.a(), field) != 0) return 1;
    }
    return 0;
  });
  pair.CloseA();
  sutl_NetorderByteField field;
  for (size_t n : sizes) {
    ASSERT_EQ(sutl_TCPSockRecvBF(pair.b(), field), 1);
    ASSERT_EQ(field.numBytes, static_cast<int32_t>(n));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(field.GetByte(), PatternByte(i)) << "byte " << i;
  }
  StderrCapture capture;
  EXPECT_EQ(sutl_TCPSockRecvBF(pair.b(), field), 0);
  EXPECT_EQ(capture.Take(), "");
  EXPECT_EQ(peer.Join(), 0);
}

// What the receiver makes of a peer that sends these packets and then closes. A packet read asks for
// no more than the frame still needs, so the length always travels in packets of its own.
TEST(FrameReceive, ResultsAndMessagesForEachWayAFrameCanEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    int result;
    std::string content;  // when result is 1
    std::string message;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {"closed before a frame", {}, 0, "", ""},
      {"termination marker", {Bytes({0, 0, 0, 0})}, 1, "", ""},
      {"whole frame", {Bytes({0, 0, 0, 5}), "hello"}, 1, "hello", ""},
      {"length in two pieces", {Bytes({0, 0}), Bytes({0, 5}), "hello"}, 1, "hello", ""},
      {"length byte by byte, content in pieces",
       {Bytes({0}), Bytes({0}), Bytes({0}), Bytes({11}), "hello", " ", "world"},
       1,
       "hello world",
       ""},
      {"closed after two length bytes", {Bytes({0, 0})}, -1, "", "Incomplete bytefield length read!\n"},
      {"closed after three length bytes", {Bytes({0, 0, 0})}, -1, "", "Incomplete bytefield length read!\n"},
      {"closed inside the content",
       {Bytes({0, 0, 0, 10}), "abc"},
       -1,
       "",
       "Socket Receiver: socket closed prematurely!\n"},
      {"length beyond a byte field",
       {Bytes({0x80, 0, 0, 0}), "abc"},
       -1,
       "",
       "ERROR, bytefield size doesn't match declaration!\n"},
  };
  NeverWaits waiter;
  for (const Case& c : cases) {
    for (bool intoFrameBytes : {false, true}) {
      const std::string name = std::string(c.name) + (intoFrameBytes ? " (frame bytes)" : " (byte field)");
      SocketPair pair(SOCK_SEQPACKET);
      for (const std::string& p : c.packets)
        ASSERT_EQ(send(pair.a(), p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
      pair.CloseA();
      sutl_NetorderByteField field;
      FillField(field, 20);  // left over from an earlier frame: must be discarded
      sutl_FrameBytes frame;
      frame.Assign(reinterpret_cast<const unsigned char*>("left over"), 9);
      int result = 0;
      std::string err = StderrOf([&] {
        result = intoFrameBytes ? sutl_TCPSockRecvFrame(pair.b(), frame, waiter) : sutl_TCPSockRecvBF(pair.b(), field);
      });
      EXPECT_EQ(result, c.result) << name;
      EXPECT_EQ(err, c.message) << name;
      if (c.result == 1) {
        std::string got(c.content.size(), '\0');
        if (intoFrameBytes) {
          ASSERT_EQ(frame.numBytes, static_cast<int32_t>(c.content.size())) << name;
          frame.GetBytes(&got[0], got.size());
          EXPECT_EQ(frame.numBytes, 0) << name;
        } else {
          ASSERT_EQ(field.numBytes, static_cast<int32_t>(c.content.size())) << name;
          field.GetBytes(&got[0], got.size());
          EXPECT_EQ(field.words.numEntries, 0) << name;
        }
        EXPECT_EQ(got, c.content) << name;
      }
    }
  }
}

// Frames far larger than the frame bytes' first allocation, and smaller ones after them, arrive whole
// in the reused buffer; the numbers read back as the byte field reads them.
TEST(FrameReceive, FrameBytesTakeLargeFramesAndReadNumbersBigEndian) {
  const std::vector<size_t> sizes = {300000, 12, 0, 70000};
  SocketPair pair(SOCK_STREAM);
  Peer peer([&] {
    pair.CloseB();
    sutl_NetorderByteField field;
    for (size_t n : sizes) {
      FillField(field, n);
      if (sutl_TCPSockSendBF(pair.a(), field) != 0) return 1;
    }
    return 0;
  });
  pair.CloseA();
  NeverWaits waiter;
  sutl_FrameBytes frame;
  for (size_t n : sizes) {
    ASSERT_EQ(sutl_TCPSockRecvFrame(pair.b(), frame, waiter), 1);
    ASSERT_EQ(frame.numBytes, static_cast<int32_t>(n));
    if (n >= 12) {
      sutl_NetorderByteField expected;
      FillField(expected, 12);
      expected.StartRead();
      EXPECT_EQ(frame.GetBE32(), expected.GetBE32());
      EXPECT_EQ(frame.GetBE64(), expected.GetBE64());
    }
    std::vector<unsigned char> rest(static_cast<size_t>(frame.numBytes));
    if (!rest.empty()) frame.GetBytes(rest.data(), rest.size());
    for (size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i], PatternByte(n - rest.size() + i)) << "byte " << i;
  }
  EXPECT_EQ(sutl_TCPSockRecvFrame(pair.b(), frame, waiter), 0);
  EXPECT_EQ(peer.Join(), 0);
}

TEST(FrameReceive, ReadErrorIsReported) {
  sutl_NetorderByteField field;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  StderrCapture capture;
  EXPECT_EQ(sutl_TCPSockRecvBF(fds[1], field), -1);  // the write end of a pipe cannot be read
  EXPECT_EQ(capture.Take().rfind("Socket Receiver:: ", 0), 0u);
  close(fds[1]);
}

void NoteSignal(int) {}

// A signal that interrupts the wait for the rest of the length must not end the frame.
TEST(FrameReceive, SignalBetweenLengthPiecesIsRetried) {
  struct sigaction interrupt = {};
  interrupt.sa_handler = NoteSignal;  // no SA_RESTART: the blocked read fails with EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &previous), 0);
  SocketPair pair(SOCK_SEQPACKET);
  pid_t receiver = getpid();
  Peer peer([&] {
    pair.CloseB();
    std::string head = Bytes({0, 0});
    std::string rest = Bytes({0, 2}) + "ok";
    if (send(pair.a(), head.data(), head.size(), 0) != 2) return 1;
    // Wait (up to a generous bound) until the receiver is blocked in its next read, then interrupt.
    for (long spins = 0; spins < 100000000L; ++spins) {
      char path[64];
      snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(receiver));
      FILE* f = fopen(path, "r");
      char state = '?';
      if (f != nullptr) {
        if (fscanf(f, "%*d (%*[^)]) %c", &state) != 1) state = '?';
        fclose(f);
      }
      if (state == 'S') break;
      sched_yield();
    }
    kill(receiver, SIGUSR1);
    return send(pair.a(), rest.data(), 2, 0) == 2 && send(pair.a(), rest.data() + 2, 2, 0) == 2 ? 0 : 1;
  });
  pair.CloseA();
  sutl_NetorderByteField field;
  EXPECT_EQ(sutl_TCPSockRecvBF(pair.b(), field), 1);
  EXPECT_EQ(field.numBytes, 2);
  EXPECT_EQ(peer.Join(), 0);
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
