// Test support: the loopback ship hosts of ship_host.h.
#include "ship_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "utl_socket.h"
#include "uts_wire.h"

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(120);

bool ReadFully(int sock, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = read(sock, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

int ListenOnLoopback() {
  const int sock = sutl_OpenListenSocket("127.0.0.1", 0);
  EXPECT_GE(sock, 0) << "the ship host cannot listen";
  return sock;
}

}  // namespace

LoopbackShipHost::LoopbackShipHost()
    : listen1_(ListenOnLoopback()),
      listen2_(ListenOnLoopback()),
      port1_(sutl_BoundPort(listen1_)),
      port2_(sutl_BoundPort(listen2_)) {
  thread_ = std::thread([this] { Serve(); });
}

LoopbackShipHost::~LoopbackShipHost() { Join(ShipLink::kNotMade); }

ShipFrame LoopbackShipHost::NextFrame() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, kWaitLimit, [this] { return !frames_.empty() || closed1_; }) || frames_.empty()) {
    ADD_FAILURE() << "no frame arrived";
    return {};
  }
  ShipFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::vector<ShipFrame> LoopbackShipHost::NextPass() {
  std::vector<ShipFrame> pass;
  for (;;) {
    ShipFrame frame = NextFrame();
    if (frame.size() < 8) return pass;
    pass.push_back(frame);
    if (frame[7] == kShipTerminationMessage) return pass;
  }
}

bool LoopbackShipHost::WaitBothClosed() {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kWaitLimit, [this] { return closed1_ && closed2_; });
}

void LoopbackShipHost::Join(ShipLink link) {
  if (!thread_.joinable()) return;
  if (link == ShipLink::kNotMade) {
    shutdown(listen1_, SHUT_RDWR);
    shutdown(listen2_, SHUT_RDWR);
  }
  thread_.join();
  close(listen1_);
  close(listen2_);
}

std::vector<ShipFrame> LoopbackShipHost::TakeFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ShipFrame> frames(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
  frames_.clear();
  return frames;
}

void LoopbackShipHost::Serve() {
  const int conn1 = sutl_AcceptRetrying(listen1_, nullptr);
  const int conn2 = conn1 >= 0 ? sutl_AcceptRetrying(listen2_, nullptr) : -1;
  for (;;) {
    ShipFrame frame(4);
    if (conn1 < 0 || !ReadFully(conn1, frame.data(), 4)) break;
    const size_t n = (size_t{frame[0]} << 24) | (size_t{frame[1]} << 16) | (size_t{frame[2]} << 8) | frame[3];
    frame.resize(4 + n);
    if (!ReadFully(conn1, frame.data() + 4, n)) break;
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(frame));
    changed_.notify_all();
  }
  Mark(closed1_);
  if (conn2 >= 0) {
    uint8_t ignored;
    EXPECT_EQ(read(conn2, &ignored, 1), 0) << "the stager wrote to ship connection 2";
  }
  Mark(closed2_);
  if (conn1 >= 0) close(conn1);
  if (conn2 >= 0) close(conn2);
}

void LoopbackShipHost::Mark(bool& flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  flag = true;
  changed_.notify_all();
}

SilentShipHost::SilentShipHost() : listen1_(ListenOnLoopback()), listen2_(ListenOnLoopback()) {}

SilentShipHost::~SilentShipHost() {
  close(listen1_);
  close(listen2_);
}

uint16_t SilentShipHost::Port1() const { return sutl_BoundPort(listen1_); }
uint16_t SilentShipHost::Port2() const { return sutl_BoundPort(listen2_); }
