// The ship fence: the moment after which the stager must send nothing more to the ship host, because
// the lease that lets it ship its partitions' records may have passed to another stager by then. The
// NATS intake moves it with every lease renewal; the shipper looks at it before every message it
// sends. Without a NATS intake it stays open for ever, and shipping is as it always was.
#pragma once

#include <stdint.h>

#include <atomic>

class suts_ShipFence {
 public:
  // No limit (INT64_MAX): shipping is never fenced.
  static constexpr int64_t kOpen = INT64_MAX;

  // Main thread (the intake): sending is allowed until untilNanos of the monotonic clock.
  void Set(int64_t untilNanos) { until.store(untilNanos, std::memory_order_release); }
  // Main thread: nothing more may be sent from now on. Final in practice: the stager then ends.
  void Close() { until.store(0, std::memory_order_release); }
  // Any thread: whether a message may still be sent at nowNanos.
  [[nodiscard]] bool IsOpenAt(int64_t nowNanos) const { return nowNanos < until.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> until{kOpen};
};

// The process's fence, as there is one ship link per process.
extern suts_ShipFence suts_shipFence;
