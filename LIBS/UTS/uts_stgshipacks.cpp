// The acknowledgement reader: waits for the oldest pass's acknowledgement with a deadline, checks it
// and confirms the pass's records.
#include "uts_stgshipacks.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "utl_assert.h"
#include "utl_clock.h"
#include "utl_log.h"
#include "utl_thread.h"
#include "uts_shipack.h"
#include "uts_shipinvariants.h"
#include "uts_stgmetrics.h"

namespace {

// Add queues a pass's references with a number and a send time; the reader thread in Loop takes
// passes in that order and marks their references in the recovery writer once the matching frame
// has arrived. The queue and the lost and stopping flags change under mutex, and a broadcast on
// changed wakes the reader and the callers waiting for room or for an empty queue. Nothing here
// resets lost, so after a loss the waits return false and Add drops what it is given.
constexpr int64_t kNanosPerMilli = 1000000;
constexpr double kMillisPerSecond = 1000;

// Milliseconds from a to b (sutl_MonotonicNanos), negative when b is earlier.
long MillisBetween(uint64_t a, uint64_t b) {
  return static_cast<long>((static_cast<int64_t>(b) - static_cast<int64_t>(a)) / kNanosPerMilli);
}

// Nanoseconds from a to b (sutl_MonotonicNanos), 0 when b is not later.
uint64_t NanosBetween(uint64_t a, uint64_t b) { return b > a ? b - a : 0; }

}  // namespace

suts_StgShipAcks::suts_StgShipAcks(suts_StgRecovery& recoveryWriter, int ackSock, int passesInFlight,
                                   int ackTimeoutMillis, std::function<void()> whenLost)
    : recovery(recoveryWriter),
      sock(ackSock),
      maxInFlight(passesInFlight),
      timeoutMillis(ackTimeoutMillis),
      onLost(std::move(whenLost)),
      thread() {}

bool suts_StgShipAcks::Start() {
  started = sutl_StartThread("ship acknowledgement reader", thread,
                             sutl_RunMember<suts_StgShipAcks, &suts_StgShipAcks::Loop>, this);
  return started;
}

// Call it before Add, from the one adding thread: Add does not check the limit itself, so a second
// adder could take the room found here.
bool suts_StgShipAcks::WaitForRoom() {
  sutl_MutexLock hold(mutex);
  while (!lost && static_cast<int>(waiting.size()) >= maxInFlight) changed.Wait(mutex);
  return !lost;
}

void suts_StgShipAcks::Add(std::vector<void*>& refs) {
  sutl_MutexLock hold(mutex);
  if (lost) {
    refs.clear();  // never confirmed: the records stay in the recovery files
    return;
  }
  // Numbers rise by one without gaps, since the reader checks each frame against the oldest pass's
  // number. The deadline runs from this time.
  waiting.push_back(Pass{++added, std::vector<void*>(), sutl_MonotonicNanos()});
  waiting.back().refs.swap(refs);
  CheckInvariants();
  changed.Broadcast();
}

bool suts_StgShipAcks::WaitAll() {
  sutl_MutexLock hold(mutex);
  while (!lost && !waiting.empty()) changed.Wait(mutex);
  return !lost;
}

void suts_StgShipAcks::Stop() {
  if (!started || stopped) return;
  stopped = true;
  {
    sutl_MutexLock hold(mutex);
    // Set before the shutdown below, or the woken reader would take the ended connection for a
    // loss and report it.
    stopping = true;
    changed.Broadcast();
  }
  // Wakes a reader waiting in poll: the connection reads as ended, and the reader sees stopping.
  if (sock >= 0) shutdown(sock, SHUT_RD);
  pthread_join(thread, nullptr);
}

void suts_StgShipAcks::Lose(const char* reason, uint64_t pass) {
  {
    sutl_MutexLock hold(mutex);
    if (stopping) return;
  }
  sutl_Log(sutl_LogLevel::kError, "TShp", "TShp: ship link lost: %s (waiting for the acknowledgement of pass %llu)\n",
           reason, static_cast<unsigned long long>(pass));
  // Before the waiters see the loss, so that they find the rest of the program told.
  onLost();
  sutl_MutexLock hold(mutex);
  lost = true;
  changed.Broadcast();
}

bool suts_StgShipAcks::Await(const Pass& pass) {
  unsigned char frame[kShipAckFrameBytes];
  size_t got = 0;
  char reason[160];
  while (got < sizeof frame) {
    // Counted from the send, so a partial read or an interrupted call does not restart it: with a
    // 5000 ms timeout and 1200 ms gone, 3800 are left. At 0 or below poll is skipped, because a
    // negative timeout would make it wait without end.
    const long left = timeoutMillis - MillisBetween(pass.sent, sutl_MonotonicNanos());
    struct pollfd ready = {sock, POLLIN, 0};
    const int n = left > 0 ? poll(&ready, 1, static_cast<int>(left)) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      snprintf(reason, sizeof reason, "no acknowledgement within %.1f s",
               static_cast<double>(timeoutMillis) / kMillisPerSecond);
      Lose(reason, pass.number);
      return false;
    }
    // A failed poll becomes -1 here, so its errno reaches the message below.
    const ssize_t r = n < 0 ? -1 : read(sock, frame + got, sizeof frame - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      snprintf(reason, sizeof reason, "the acknowledgement connection %s",
               r == 0 ? "was closed by the ship host" : strerror(errno));
      Lose(reason, pass.number);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  uint64_t acked = 0;
  const suts_ShipAckVerdict verdict = suts_CheckShipAck(frame, pass.number, pass.refs.size(), acked);
  if (verdict == kShipAckOk) return true;
  if (verdict == kShipAckWrongPass) {
    snprintf(reason, sizeof reason, "%s (pass %llu)", suts_ShipAckVerdictText(verdict),
             static_cast<unsigned long long>(acked));
  } else {
    snprintf(reason, sizeof reason, "%s", suts_ShipAckVerdictText(verdict));
  }
  Lose(reason, pass.number);
  return false;
}

void suts_StgShipAcks::Loop() {
  for (;;) {
    const Pass* pass = nullptr;
    {
      sutl_MutexLock hold(mutex);
      while (!stopping && waiting.empty()) changed.Wait(mutex);
      if (stopping && waiting.empty()) return;
      // The pointer outlives the lock: Add only appends, and no other thread removes passes.
      pass = &waiting.front();
    }
    if (!Await(*pass)) return;
    // Marked before the pass leaves the queue, so WaitAll cannot return true while references are
    // still unmarked.
    for (void* ref : pass->refs) recovery.Mark(ref);
    suts_stgMetrics.acks.passes.Add();
    suts_stgMetrics.acks.latency.Observe(NanosBetween(pass->sent, sutl_MonotonicNanos()));
    sutl_MutexLock hold(mutex);
    waiting.pop_front();
    CheckInvariants();
    changed.Broadcast();
  }
}

void suts_StgShipAcks::CheckInvariants() const {
  if (!kShipCheckInvariants) return;
  SUTL_ASSERT(static_cast<int>(waiting.size()) <= maxInFlight,
              "more ship passes wait for their acknowledgements than may be in flight");
  // With added at 7 and three passes waiting, this starts at 4 and the loop expects 5, 6 and 7.
  uint64_t expected = added - waiting.size();
  for (const Pass& pass : waiting) {
    SUTL_ASSERT(pass.number == ++expected, "the ship passes in flight are not numbered one after the other");
  }
}
