// The acknowledgement reader against an in-test ship host on the other end of a socket pair: passes are
// confirmed to a real recovery writer only when their acknowledgements arrive, in pass order; a late,
// malformed, out-of-order or missing acknowledgement loses the link and confirms nothing more.
#include "uts_stgshipacks.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"
#include "stderr_capture.h"
#include "utl_sys.h"
#include "uts_shipack.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Ack(uint64_t pass, uint64_t records) {
  Bytes frame = {0, 0, 0, 20, 0, 0, 0, 4};
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<unsigned char>(pass >> shift));
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<unsigned char>(records >> shift));
  return frame;
}

// A recovery writer in a scratch folder, the tracker on one end of a socket pair and the ship host's
// end for the test; everything ends with the object.
class AckRig {
 public:
  explicit AckRig(int timeoutMillis = 120 * 1000) : recovery(dir.Path().c_str()) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    acks = std::make_unique<suts_StgShipAcks>(recovery, sockets[0], 2, timeoutMillis, [this] { ++lostCalls; });
    EXPECT_TRUE(acks->Start());
  }
  ~AckRig() {
    acks->Stop();
    close(sockets[0]);
    close(sockets[1]);
    recovery.Terminate();
  }

  // Logs n records and hands them to the tracker as one pass.
  void AddPass(int n) {
    std::vector<void*> refs;
    for (int i = 0; i < n; ++i) {
      sutl_RawBytefield key{};
      key.Allocate(4);
      memcpy(key.Data(), &i, 4);
      sutl_RawBytefield value{};
      void* ref = recovery.LogRecord(1000 + i, key, value);
      refs.push_back(ref);
      key.Free();
    }
    acks->Add(refs);
    EXPECT_TRUE(refs.empty());
  }
  void SendAck(const Bytes& frame) {
    ASSERT_EQ(write(sockets[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  long Confirmed() { return recovery.Snapshot().confirmed; }

  ScratchDir dir;
  suts_StgRecovery recovery;
  int sockets[2] = {-1, -1};
  std::atomic<int> lostCalls{0};
  std::unique_ptr<suts_StgShipAcks> acks;
};

TEST(ShipAcks, ConfirmsEachPassWhenItsAcknowledgementArrivesInPassOrder) {
  AckRig rig;
  suts_StgShipAcks* acks = rig.acks.get();
  ASSERT_TRUE(acks->WaitForRoom());
  rig.AddPass(3);
  ASSERT_TRUE(acks->WaitForRoom());
  rig.AddPass(0);
  EXPECT_EQ(rig.Confirmed(), 0);
  // Two passes wait: the next one waits for room until the first is acknowledged.
  std::atomic<bool> roomMade{false};
  std::thread shipper([&] { roomMade = acks->WaitForRoom(); });
  rig.SendAck(Ack(1, 3));
  shipper.join();
  EXPECT_TRUE(roomMade);
  rig.AddPass(2);
  // An acknowledgement in two pieces is still one.
  Bytes second = Ack(2, 0);
  rig.SendAck(Bytes(second.begin(), second.begin() + 5));
  rig.SendAck(Bytes(second.begin() + 5, second.end()));
  rig.SendAck(Ack(3, 2));
  EXPECT_TRUE(acks->WaitAll());
  EXPECT_EQ(rig.Confirmed(), 5);
  EXPECT_EQ(rig.lostCalls, 0);
}

TEST(ShipAcks, AnyUnexpectedAcknowledgementLosesTheLinkAndConfirmsNothingMore) {
  // Pass 1 (2 records) is acknowledged; pass 2 (3 records) gets the frame of each case.
  Bytes badType = Ack(2, 3);
  badType[7] = 3;
  Bytes badLength = Ack(2, 3);
  badLength[3] = 12;
  struct Case {
    const char* what;
    Bytes frame;
    bool close;
  } cases[] = {
      {"out of order: pass 3 first", Ack(3, 3), false},
      {"pass 1 again", Ack(1, 2), false},
      {"wrong record count", Ack(2, 2), false},
      {"not an acknowledgement", badType, false},
      {"wrong length", badLength, false},
      {"the ship host closes the connection", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AckRig rig;
    rig.AddPass(2);
    rig.SendAck(Ack(1, 2));
    rig.AddPass(3);
    rig.SendAck(c.frame);
    if (c.close) shutdown(rig.sockets[1], SHUT_WR);
    EXPECT_FALSE(rig.acks->WaitAll());
    EXPECT_FALSE(rig.acks->WaitForRoom());
    EXPECT_EQ(rig.lostCalls, 1);
    EXPECT_EQ(rig.Confirmed(), 2);
  }
}

TEST(ShipAcks, AnAcknowledgementThatDoesNotComeInTimeLosesTheLink) {
  AckRig rig(200);
  rig.AddPass(1);
  rig.SendAck(Ack(1, 1));
  rig.AddPass(4);
  EXPECT_FALSE(rig.acks->WaitAll());
  EXPECT_EQ(rig.lostCalls, 1);
  EXPECT_EQ(rig.Confirmed(), 1);
  // A late acknowledgement changes nothing.
  rig.SendAck(Ack(2, 4));
  EXPECT_FALSE(rig.acks->WaitForRoom());
  EXPECT_EQ(rig.Confirmed(), 1);
}

// A reader thread that cannot start: Start says so, and Stop (twice) and destruction are safe.
TEST(ShipAcks, ReaderThatCannotStartFailsTheStartAndStillStops) {
  ScratchDir dir;
  suts_StgRecovery recovery(dir.Path().c_str());
  int sockets[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  sutl_FaultySys faults;
  sutl_InstallSys(&faults);
  faults.Arm(sutl_SysCall::kThreadStart, 1, EAGAIN);
  auto acks = std::make_unique<suts_StgShipAcks>(recovery, sockets[0], 2, 1000, [] { ADD_FAILURE() << "lost"; });
  StderrCapture capture;
  EXPECT_FALSE(acks->Start());
  EXPECT_NE(capture.Take().find("the ship acknowledgement reader thread cannot be started"), std::string::npos);
  acks->Stop();
  acks->Stop();
  acks.reset();
  sutl_InstallSys(nullptr);
  EXPECT_EQ(faults.Failed(sutl_SysCall::kThreadStart), 1);
  close(sockets[0]);
  close(sockets[1]);
  recovery.Terminate();
}

}  // namespace
