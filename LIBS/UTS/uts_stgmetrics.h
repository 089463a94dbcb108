// The stager's metrics: counters and gauges that the threads update on their own paths and that the
// metrics endpoint reads from another thread at any time. Every figure is a relaxed atomic; updating one
// takes no lock and no locked instruction (each figure has one writing thread, or writers serialised by
// a lock they hold anyway), so the per-record paths pay a load and a store. Figures written by
// different threads sit on different cache lines.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "utl_exposition.h"
#include "uts_partition.h"

// A count with one writing thread at a time; read by any thread.
class suts_StgCounter {
 public:
  void Add(uint64_t n = 1) { value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  uint64_t Get() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value{0};
};

// A level with one writing thread at a time; read by any thread.
class suts_StgGauge {
 public:
  void Set(int64_t v) { value.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  int64_t Get() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value{0};
};

// Durations in fixed buckets, one writing thread. A reader may see an observation in the count before
// its bucket; each figure on its own is exact.
class suts_StgDurationHistogram {
 public:
  static constexpr int kBuckets = 12;
  // Upper bounds of the buckets in seconds, ascending; a duration above the last goes only to +Inf.
  static const double kBounds[kBuckets];
  void Observe(uint64_t nanos);
  // Appends the histogram's samples under name.
  void Write(sutl_Exposition& out, const char* name) const;

 private:
  suts_StgCounter buckets[kBuckets];  // per bucket, not cumulative; summed when read
  suts_StgCounter count;
  suts_StgCounter sumNanos;
};

// Why the receiver refused a record (the label of stager_records_refused_total).
enum suts_StgRefusal {
  kRefusedMalformedString,  // a string64 field without its one terminating NUL
  kRefusedNegativeTime,     // a negative time stamp
  kRefusedPastFrameEnd,     // a record running past the end of its frame (the frame's rest is dropped)
  kRefusedNegativeLength,   // a string length below zero (the frame's rest is dropped)
  kRefusalReasons,
};

// Values of readyState.
enum suts_StgReadiness : int32_t {
  kStgStarting,  // ports not yet listening, ship host not yet connected, or a replay running
  kStgReady,     // taking the feed
  kStgStopping,  // shutting down
};

// The registry: one per process (suts_stgMetrics), grouped by writing thread.
class suts_StgMetrics {
 public:
  // Main thread: the data receiver and the start-up replay.
  struct alignas(64) Feed {
    suts_StgCounter frames;           // frames read from the feed, the termination marker included
    suts_StgCounter bytes;            // frame content bytes read from the feed
    suts_StgCounter recordsReceived;  // records from the feed logged and queued
    suts_StgCounter recordsReplayed;  // records of an earlier run logged and queued
    suts_StgCounter refused[kRefusalReasons];
    suts_StgGauge feedersConnected;   // feeders whose two data connections are paired and read
    suts_StgCounter feedersAccepted;  // feeders paired since the start
    suts_StgCounter acksSent;         // feed acknowledgements sent (with --feed-acks)
    suts_StgGauge backlogLimitBytes;  // --max-backlog, 0 without a limit
    suts_StgGauge backlogPaused;      // 1 while the receiver does not read because of the backlog
  } feed;
  // Main thread: the stager's phases, for alerts.
  struct alignas(64) Service {
    suts_StgGauge shipLinkUp;  // 1 from the ship host's connect until the ship link is lost
    suts_StgGauge replaying;   // 1 while a start-up replay runs
  } service;
  // Main thread: the recovery writer's appends.
  struct alignas(64) Log {
    suts_StgCounter bytesWritten;  // bytes passed to the file system (all files, this run)
    suts_StgCounter syncs;         // fdatasync calls on recovery files
    suts_StgGauge openFileBytes;   // bytes of the open recovery file passed to the file system
  } log;
  // Changed under the recovery writer's mutex (main and shipper threads).
  struct alignas(64) Files {
    suts_StgGauge files;         // recovery files of this run on disk
    suts_StgGauge backlogBytes;  // bytes of closed files that still hold unconfirmed records
  } files;
  // Organizer thread.
  struct alignas(64) Organizer {
    suts_StgCounter recordsTaken;     // records taken from the transfer queue
    suts_StgCounter recordsReadBack;  // records the transfer queue read back from the recovery files
    suts_StgGauge keys;               // series keys known
    suts_StgGauge currentBucket;      // index of the newest open bucket
    suts_StgCounter keyFileSyncs;     // fdatasync calls on the key file
  } organizer;
  // Shipper thread.
  struct alignas(64) Ship {
    suts_StgCounter passes;       // ship passes ended
    suts_StgCounter records;      // records in messages sent
    suts_StgCounter bytes;        // frame bytes sent on the ship link
    suts_StgCounter failures;     // messages that could not be sent
    suts_StgGauge lastPassNanos;  // wall-clock duration of the last pass
  } ship;
  // Acknowledgement reader thread (only with acknowledged ship passes).
  struct alignas(64) Acks {
    suts_StgCounter passes;             // passes acknowledged and their records confirmed
    suts_StgDurationHistogram latency;  // end of a pass's sending to its acknowledgement
  } acks;
  // Query thread.
  struct alignas(64) Queries {
    suts_StgCounter served;              // range queries answered
    suts_StgCounter recordsReturned;     // result records sent
    suts_StgDurationHistogram duration;  // request read to reply sent
    suts_StgCounter acceptFailures;      // accepts of query connections that failed; each was retried
  } queries;
  // Main thread: records handed to the transfer queue (live and replayed). A counter of its own so
  // that the queue length is recordsQueued - recordsTaken, without the organizer's lock.
  struct alignas(64) Transfer {
    suts_StgCounter recordsQueued;
  } transfer;
  // Main thread: the NATS intake's leases and messages (written out only when the intake runs).
  struct alignas(64) Nats {
    std::atomic<bool> enabled{false};  // set once, before the intake takes its first lease
    suts_StgGauge leasesHeld;          // partition leases this stager holds
    suts_StgCounter leasesLost;        // leases this stager held and lost
    suts_StgCounter messages;          // stream messages taken
    suts_StgGauge partitionsBehind;    // held partitions whose last read left messages waiting
    std::atomic<int> partitions{0};    // the stream's partition count; set with enabled
    // Per partition: the stream sequence of the last message taken (written only while held).
    suts_StgGauge takenSequence[kMaxPartitions];
  } nats;
  // Main thread writes; the endpoint reads.
  std::atomic<int32_t> readyState{kStgStarting};

  // Bytes of this run's recovery files on disk: the closed files that still hold unconfirmed records and
  // what the open file holds in the file system. Any thread.
  int64_t BacklogBytes() const { return files.backlogBytes.Get() + log.openFileBytes.Get(); }

  // Appends the stager's figures (names beginning with "stager_"). Any thread.
  void Write(sutl_Exposition& out) const;
};

extern suts_StgMetrics suts_stgMetrics;
