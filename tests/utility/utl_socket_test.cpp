// Tests of a service's pair of listening sockets: both open on free ports, or, when either port is
// taken, none stays open and the failure names the port and its errno after the helper's message; and
// of the one rule that says what a failed accept means for the next.
#include "utl_socket.h"
#include "scratch_dir.h"
#include "stderr_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

namespace {

// Holds a listening socket on a free loopback port.
class TakenPort {
 public:
  TakenPort() : sock(sutl_OpenListenSocket("127.0.0.1", 0)) { EXPECT_GE(sock, 0); }
  ~TakenPort() {
    if (sock >= 0) close(sock);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  uint16_t Port() const { return sutl_BoundPort(sock); }

 private:
  int sock;
};

TEST(ListenPair, OpensBothPortsAndClosesThem) {
  sutl_ListenPair pair{-1, -1};
  sutl_ListenFailure failure{};
  ASSERT_TRUE(sutl_OpenListenPair("127.0.0.1", 0, 0, pair, failure));
  EXPECT_GE(pair.sock1, 0);
  EXPECT_GE(pair.sock2, 0);
  EXPECT_NE(sutl_BoundPort(pair.sock1), sutl_BoundPort(pair.sock2));
  const int sock1 = pair.sock1;
  sutl_CloseListenPair(pair);
  EXPECT_EQ(pair.sock1, -1);
  EXPECT_EQ(pair.sock2, -1);
  errno = 0;
  EXPECT_EQ(close(sock1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(ListenPair, TakenPortIsNamedAndNothingStaysOpen) {
  for (const int taken : {1, 2}) {
    TakenPort other;
    // A port no one else takes meanwhile, for the side that is not taken; after the failure it must be
    // free again.
    const PortLease lease;
    const uint16_t freePort = static_cast<uint16_t>(lease.Port());
    const uint16_t port1 = taken == 1 ? other.Port() : freePort;
    const uint16_t port2 = taken == 2 ? other.Port() : freePort;
    sutl_ListenPair pair{7, 8};
    sutl_ListenFailure failure{};
    StderrCapture err;
    EXPECT_FALSE(sutl_OpenListenPair("127.0.0.1", port1, port2, pair, failure)) << "taken " << taken;
    EXPECT_EQ(err.Take(), "Binding socket failed:: Address already in use\n");
    EXPECT_EQ(pair.sock1, -1);
    EXPECT_EQ(pair.sock2, -1);
    EXPECT_EQ(failure.port, other.Port());
    EXPECT_EQ(failure.error, EADDRINUSE);
    // The port opened before the failure was closed again: it can be listened on once more.
    const int again = sutl_OpenListenSocket("127.0.0.1", freePort);
    EXPECT_GE(again, 0) << "taken " << taken;
    if (again >= 0) close(again);
  }
}

// Every errno a server can meet on accept, and what it means for the next accept.
TEST(AcceptError, EachErrnoIsClassified) {
  struct Case {
    int error;
    sutl_AcceptError kind;
  };
  const Case cases[] = {
      {EAGAIN, sutl_AcceptError::kNoneWaiting},          {EWOULDBLOCK, sutl_AcceptError::kNoneWaiting},
      {EINTR, sutl_AcceptError::kInterrupted},           {ECONNABORTED, sutl_AcceptError::kConnectionLost},
      {EPROTO, sutl_AcceptError::kConnectionLost},       {EPERM, sutl_AcceptError::kConnectionLost},
      {ENETDOWN, sutl_AcceptError::kConnectionLost},     {ENOPROTOOPT, sutl_AcceptError::kConnectionLost},
      {EHOSTDOWN, sutl_AcceptError::kConnectionLost},    {ENONET, sutl_AcceptError::kConnectionLost},
      {EHOSTUNREACH, sutl_AcceptError::kConnectionLost}, {EOPNOTSUPP, sutl_AcceptError::kConnectionLost},
      {ENETUNREACH, sutl_AcceptError::kConnectionLost},  {EMFILE, sutl_AcceptError::kOutOfResources},
      {ENFILE, sutl_AcceptError::kOutOfResources},       {ENOBUFS, sutl_AcceptError::kOutOfResources},
      {ENOMEM, sutl_AcceptError::kOutOfResources},       {ETIMEDOUT, sutl_AcceptError::kOutOfResources},
      {EBADF, sutl_AcceptError::kListenerBroken},        {EINVAL, sutl_AcceptError::kListenerBroken},
      {ENOTSOCK, sutl_AcceptError::kListenerBroken},     {EFAULT, sutl_AcceptError::kListenerBroken},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sutl_ClassifyAcceptError(c.error), c.kind) << strerror(c.error);
  }
}

// The classification agrees with what accept really reports: a closed descriptor, a descriptor that
// is no socket, and a listening socket with nothing queued.
TEST(AcceptError, RealFailuresAreClassified) {
  const int sock = sutl_OpenListenSocket("127.0.0.1", 0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK), 0);
  EXPECT_LT(sutl_AcceptRetrying(sock, nullptr), 0);
  EXPECT_EQ(sutl_ClassifyAcceptError(errno), sutl_AcceptError::kNoneWaiting) << strerror(errno);
  ASSERT_EQ(close(sock), 0);
  EXPECT_LT(sutl_AcceptRetrying(sock, nullptr), 0);
  EXPECT_EQ(sutl_ClassifyAcceptError(errno), sutl_AcceptError::kListenerBroken) << strerror(errno);
  ScratchDir dir;
  const int file = open(dir.File("plain").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(file, 0);
  EXPECT_LT(sutl_AcceptRetrying(file, nullptr), 0);
  EXPECT_EQ(sutl_ClassifyAcceptError(errno), sutl_AcceptError::kListenerBroken) << strerror(errno);
  close(file);
}

}  // namespace
