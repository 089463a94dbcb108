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

// Bounds each single wait for a frame or for the closing of both connections, not a whole test.
constexpr auto kWaitLimit = std::chrono::seconds(120);

// Reads across short reads until n bytes are in. A close or an error gives false even midway, and
// n = 0 succeeds without reading, which an empty frame relies on.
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
  // Port 0 lets the system choose a free port, which is read back with sutl_BoundPort.
  const int sock = sutl_OpenListenSocket("127.0.0.1", 0);
  EXPECT_GE(sock, 0) << "the ship host cannot listen";
  return sock;
}

}  // namespace

LoopbackShipHost::LoopbackShipHost()
    : listen1(ListenOnLoopback()),
      listen2(ListenOnLoopback()),
      port1(sutl_BoundPort(listen1)),
      port2(sutl_BoundPort(listen2)) {
  // Both sockets are opened before the thread starts, so a client may connect before Serve reaches
  // its accept.
  thread = std::thread([this] { Serve(); });
}

// Does nothing after an earlier Join; otherwise it wakes a thread still waiting for a connection.
LoopbackShipHost::~LoopbackShipHost() { Join(ShipLink::kNotMade); }

ShipFrame LoopbackShipHost::NextFrame() {
  std::unique_lock<std::mutex> lock(mutex);
  // Frames queued before the close are still handed out; the failure comes only when the queue is
  // empty after a close or a time-out.
  if (!changed.wait_for(lock, kWaitLimit, [this] { return !frames.empty() || closed1; }) || frames.empty()) {
    ADD_FAILURE() << "no frame arrived";
    return {};
  }
  ShipFrame frame = std::move(frames.front());
  frames.pop_front();
  return frame;
}

std::vector<ShipFrame> LoopbackShipHost::NextPass() {
  std::vector<ShipFrame> pass;
  for (;;) {
    ShipFrame frame = NextFrame();
    // The empty frame of a failed NextFrame ends the pass here, so a pass without a termination
    // message at its end was cut short.
    if (frame.size() < 8) return pass;
    pass.push_back(frame);
    if (frame[7] == kShipTerminationMessage) return pass;
  }
}

bool LoopbackShipHost::WaitBothClosed() {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, kWaitLimit, [this] { return closed1 && closed2; });
}

void LoopbackShipHost::Join(ShipLink link) {
  if (!thread.joinable()) return;
  // When no connection will come, shutting down the listening sockets wakes the blocked accept.
  // For a made link, join waits until the peer closes.
  if (link == ShipLink::kNotMade) {
    shutdown(listen1, SHUT_RDWR);
    shutdown(listen2, SHUT_RDWR);
  }
  thread.join();
  // Closed only after the join, because the thread accepts on these sockets.
  close(listen1);
  close(listen2);
}

std::vector<ShipFrame> LoopbackShipHost::TakeFrames() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<ShipFrame> taken(std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
  frames.clear();
  return taken;
}

void LoopbackShipHost::Serve() {
  const int conn1 = sutl_AcceptRetrying(listen1, nullptr);
  const int conn2 = conn1 >= 0 ? sutl_AcceptRetrying(listen2, nullptr) : -1;
  for (;;) {
    ShipFrame frame(4);
    if (conn1 < 0 || !ReadFully(conn1, frame.data(), 4)) break;
    // The length is big-endian and excludes its own 4 bytes: 00 00 01 02 announces 258 bytes, for
    // a frame of 262.
    const size_t n = (size_t{frame[0]} << 24) | (size_t{frame[1]} << 16) | (size_t{frame[2]} << 8) | frame[3];
    frame.resize(4 + n);
    if (!ReadFully(conn1, frame.data() + 4, n)) break;
    // Locked only after the blocking reads, so callers can take queued frames while the next one
    // is on its way.
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(std::move(frame));
    changed.notify_all();
  }
  // Also reached when the accept fails, so that waiting callers wake up.
  Mark(closed1);
  if (conn2 >= 0) {
    uint8_t ignored;
    // Blocks until the peer closes connection 2; 0 means it closed without sending a byte.
    EXPECT_EQ(read(conn2, &ignored, 1), 0) << "the stager wrote to ship connection 2";
  }
  Mark(closed2);
  if (conn1 >= 0) close(conn1);
  if (conn2 >= 0) close(conn2);
}

void LoopbackShipHost::Mark(bool& flag) {
  // Setting the flag under the mutex keeps a waiter from missing the change between its check and
  // its sleep.
  std::lock_guard<std::mutex> lock(mutex);
  flag = true;
  changed.notify_all();
}

// Nothing accepts or reads here: the kernel completes connections from the listen queue, and the
// peer then gets no answer.
SilentShipHost::SilentShipHost() : listen1(ListenOnLoopback()), listen2(ListenOnLoopback()) {}

SilentShipHost::~SilentShipHost() {
  close(listen1);
  close(listen2);
}

uint16_t SilentShipHost::Port1() const { return sutl_BoundPort(listen1); }
uint16_t SilentShipHost::Port2() const { return sutl_BoundPort(listen2); }
