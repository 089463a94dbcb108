// Tests of a service's pair of listening sockets: both open on free ports, or, when either port is
// taken, none stays open and the failure names the port and its errno after the helper's message.
#include "utl_socket.h"
#include "scratch_dir.h"
#include "stderr_capture.h"

#include <errno.h>
#include <gtest/gtest.h>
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

}  // namespace
