// Test support: ship hosts on loopback for the tests of the shipper and of the components around it.
// LoopbackShipHost accepts both ship connections on free ports and keeps every frame of connection 1
// whole, in arrival order, until the stager closes its connections; SilentShipHost only listens, so a
// shipper's connections wait in its backlog and the little it sends stays in their buffers.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// One frame as it came over connection 1: its 4-byte length, then its payload.
using ShipFrame = std::vector<uint8_t>;

// Whether the stager made both ship connections (LoopbackShipHost::Join).
enum class ShipLink { kMade, kNotMade };

class LoopbackShipHost {
 public:
  // Listens on two free loopback ports and starts the host thread.
  LoopbackShipHost();
  // Join(ShipLink::kNotMade).
  ~LoopbackShipHost();
  LoopbackShipHost(const LoopbackShipHost&) = delete;
  LoopbackShipHost& operator=(const LoopbackShipHost&) = delete;

  uint16_t Port1() const { return port1; }
  uint16_t Port2() const { return port2; }

  // The next frame not taken yet; empty (and a test failure) when connection 1 closes or nothing
  // arrives within the time-out.
  ShipFrame NextFrame();
  // The next frames up to and including a termination message.
  std::vector<ShipFrame> NextPass();
  // Whether the stager closed both connections within the time-out. Connection 2 must stay unwritten.
  bool WaitBothClosed();

  // Waits for the host thread to end, then closes the listening sockets. A link the stager made is
  // accepted even when it was closed again before the host came to accept it; otherwise the host's
  // accepts are woken and give up. Requires, when the link was made: the stager closes its connections.
  void Join(ShipLink link);
  // The frames not taken by NextFrame, in arrival order; read after Join.
  std::vector<ShipFrame> TakeFrames();

 private:
  void Serve();
  void Mark(bool& flag);

  int listen1 = -1;
  int listen2 = -1;
  uint16_t port1 = 0;
  uint16_t port2 = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ShipFrame> frames;  // Guarded by mutex.
  bool closed1 = false;          // Guarded by mutex.
  bool closed2 = false;          // Guarded by mutex.
  std::thread thread;
};

class SilentShipHost {
 public:
  // Listens on two free loopback ports; accepts nothing.
  SilentShipHost();
  ~SilentShipHost();
  SilentShipHost(const SilentShipHost&) = delete;
  SilentShipHost& operator=(const SilentShipHost&) = delete;

  uint16_t Port1() const;
  uint16_t Port2() const;

 private:
  int listen1;
  int listen2;
};
