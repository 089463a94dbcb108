// The metrics registry: the process's one instance, the query duration buckets, and the exposition of
// every figure with its name and meaning.
#include "uts_stgmetrics.h"

#include <string>

// Turns the stager's live counters into one metrics exposition. The threads update the figures of
// the single global registry on their own paths, and suts_StgMetrics::Write reads them with
// relaxed loads and no lock, so one exposition is not a snapshot of a single moment. Figures
// derived from two counters are therefore clamped at 0. Each metric gets a family line first and
// its samples after it; the histograms keep plain per-bucket counts, which are summed into
// cumulative ones only when written.
suts_StgMetrics suts_stgMetrics;

namespace {

constexpr double kNanosPerSecond = 1e9;

// Indexed by suts_StgRefusal, so the order must follow that enum. A reason added there without a
// label here would leave a null pointer at the end of the array.
const char* const kRefusalLabels[kRefusalReasons] = {
    "reason=\"malformed_string\"",
    "reason=\"negative_time\"",
    "reason=\"past_frame_end\"",
    "reason=\"negative_length\"",
};

// A difference of two counters read at different moments; never below 0.
uint64_t Difference(uint64_t larger, uint64_t smaller) { return larger > smaller ? larger - smaller : 0; }

void Counter(sutl_Exposition& out, const char* name, const char* help, uint64_t value) {
  out.Family(name, "counter", help);
  out.Sample(name, "", value);
}

// The value goes out as a double, which is exact up to 2^53; negative levels keep their sign.
void Gauge(sutl_Exposition& out, const char* name, const char* help, int64_t value) {
  out.Family(name, "gauge", help);
  out.Sample(name, "", static_cast<double>(value));
}

}  // namespace

// Must stay ascending: Observe takes the first bound that fits, and Write sums the buckets in this
// order.
const double suts_StgDurationHistogram::kBounds[kBuckets] = {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                             0.005,   0.01,   0.025,   0.1,    0.5,   2.5};

// Adds the duration to the first bucket whose bound is not below it, bounds included. For example,
// 300000 ns is 0.0003 s, which passes 0.00025 and lands in the 0.0005 bucket. A duration of 3 s
// fits no bucket and shows only in the sum and the count, hence in +Inf.
void suts_StgDurationHistogram::Observe(uint64_t nanos) {
  const double seconds = static_cast<double>(nanos) / kNanosPerSecond;
  for (int i = 0; i < kBuckets; ++i) {
    if (seconds <= kBounds[i]) {
      buckets[i].Add();
      break;
    }
  }
  sumNanos.Add(nanos);
  count.Add();
}

// Emits samples only, so the caller must write the histogram's family line first. Bucket counts 2,
// 0, 3 become the cumulative 2, 2, 5.
void suts_StgDurationHistogram::Write(sutl_Exposition& out, const char* name) const {
  // The count is read first: the buckets, read after it, hold at least the observations it counts, and
  // the cumulative counts are capped by it so that +Inf stays the largest.
  const uint64_t total = count.Get();
  // Read separately from the count, so the sum may already include an observation that total does
  // not.
  const double sum = static_cast<double>(sumNanos.Get()) / kNanosPerSecond;
  uint64_t cumulative[kBuckets];
  uint64_t running = 0;
  for (int i = 0; i < kBuckets; ++i) {
    running += buckets[i].Get();
    // With a total of 5, a sixth observation arriving during the loop would make running 6; it is
    // written as 5.
    cumulative[i] = running < total ? running : total;
  }
  out.Histogram(name, kBounds, cumulative, kBuckets, total, sum);
}

void suts_StgMetrics::Write(sutl_Exposition& out) const {
  out.Family("stager_ready", "gauge", "1 while the stager takes its feed, 0 while it starts, replays or stops");
  // Starting and stopping both give 0; the exposition does not tell them apart.
  out.Sample("stager_ready", "", static_cast<uint64_t>(readyState.load(std::memory_order_relaxed) == kStgReady));

  Counter(out, "stager_feed_frames_total", "Frames read from the feed, the termination marker included",
          feed.frames.Get());
  Counter(out, "stager_feed_bytes_total", "Frame content bytes read from the feed", feed.bytes.Get());
  Counter(out, "stager_records_received_total", "Records from the feed logged and handed to the organizer",
          feed.recordsReceived.Get());
  out.Family("stager_records_refused_total", "counter",
             "Records of the feed refused, by reason (past_frame_end and negative_length drop the frame's rest)");
  // One family with a sample per reason, written even at 0, so that each label is present from the
  // start.
  for (int i = 0; i < kRefusalReasons; ++i) {
    out.Sample("stager_records_refused_total", kRefusalLabels[i], feed.refused[i].Get());
  }
  Counter(out, "stager_records_replayed_total", "Records of an earlier run's recovery directory replayed",
          feed.recordsReplayed.Get());
  Gauge(out, "stager_feeders_connected", "Feeders connected on both data ports and read", feed.feedersConnected.Get());
  Counter(out, "stager_feeders_accepted_total", "Feeders whose two data connections were paired",
          feed.feedersAccepted.Get());
  Counter(out, "stager_feed_acks_sent_total", "Feed acknowledgements sent on data connection 2 (with --feed-acks)",
          feed.acksSent.Get());
  Gauge(out, "stager_backlog_bytes", "Bytes of this run's recovery files on disk, the open file included",
        BacklogBytes());
  Gauge(out, "stager_backlog_limit_bytes", "The --max-backlog limit in bytes, 0 without a limit",
        feed.backlogLimitBytes.Get());
  Gauge(out, "stager_backlog_paused", "1 while reading from feeders is paused because the backlog reached its limit",
        feed.backlogPaused.Get());
  Gauge(out, "stager_ship_link_up", "1 while the ship link is connected, 0 once it is lost", service.shipLinkUp.Get());
  Gauge(out, "stager_replaying", "1 while a start-up replay runs", service.replaying.Get());

  Counter(out, "stager_log_bytes_written_total", "Bytes written to this run's recovery files", log.bytesWritten.Get());
  out.Family("stager_log_syncs_total", "counter", "Syncs to stable storage (fdatasync), by file");
  out.Sample("stager_log_syncs_total", "file=\"recovery\"", log.syncs.Get());
  out.Sample("stager_log_syncs_total", "file=\"key\"", organizer.keyFileSyncs.Get());
  Gauge(out, "stager_recovery_files", "Recovery files of this run on disk", files.files.Get());
  // The same sum as BacklogBytes, loaded again here, so the two figures can differ slightly within
  // one exposition.
  Gauge(out, "stager_log_unconfirmed_bytes",
        "Bytes of recovery files on disk that may hold records not yet shipped: closed files waiting for "
        "confirmations and the open file",
        files.backlogBytes.Get() + log.openFileBytes.Get());

  // Both counters only grow, on different threads. With 100 queued and 90 taken the queue length
  // is 10; should the loads catch taken ahead of queued, Difference gives 0 instead of a huge
  // wrapped number.
  const uint64_t taken = organizer.recordsTaken.Get();
  const uint64_t queued = transfer.recordsQueued.Get();
  Gauge(out, "stager_transfer_queue_records", "Records waiting in the transfer queue for the organizer",
        static_cast<int64_t>(Difference(queued, taken)));
  Counter(out, "stager_transfer_read_back_records_total",
          "Records the transfer queue read back from the recovery files after its memory limit",
          organizer.recordsReadBack.Get());
  Gauge(out, "stager_keys", "Series keys known", organizer.keys.Get());
  // recordsTaken is loaded again below instead of reusing taken, which is older than shipped and
  // would make the staged count too low by whatever was taken in between.
  const uint64_t shipped = ship.records.Get();
  Gauge(out, "stager_staged_records", "Records placed in time buckets and not yet shipped",
        static_cast<int64_t>(Difference(organizer.recordsTaken.Get(), shipped)));
  Gauge(out, "stager_current_bucket_index", "Index of the newest open time bucket", organizer.currentBucket.Get());

  Counter(out, "stager_ship_passes_total", "Ship passes ended", ship.passes.Get());
  Counter(out, "stager_shipped_records_total", "Records in ship messages sent", ship.records.Get());
  Counter(out, "stager_shipped_bytes_total", "Bytes sent on the ship link, frame lengths included", ship.bytes.Get());
  Counter(out, "stager_ship_failures_total", "Ship messages that could not be sent", ship.failures.Get());
  // Written without Gauge, whose integer parameter would cut the fraction: 250000000 ns must come
  // out as 0.25.
  out.Family("stager_ship_last_pass_seconds", "gauge", "Wall-clock duration of the last ship pass");
  out.Sample("stager_ship_last_pass_seconds", "", static_cast<double>(ship.lastPassNanos.Get()) / kNanosPerSecond);

  Counter(out, "stager_ship_acked_passes_total",
          "Ship passes the ship host acknowledged (with --ship-acks), their records confirmed", acks.passes.Get());
  out.Family("stager_ship_ack_latency_seconds", "histogram",
             "Time from the end of a ship pass's sending to its acknowledgement (with --ship-acks)");
  acks.latency.Write(out, "stager_ship_ack_latency_seconds");

  Counter(out, "stager_queries_total", "Range queries answered", queries.served.Get());
  Counter(out, "stager_query_records_returned_total", "Result records sent to query clients",
          queries.recordsReturned.Get());
  out.Family("stager_query_duration_seconds", "histogram", "Range query time from request read to reply sent");
  queries.duration.Write(out, "stager_query_duration_seconds");
  Counter(out, "stager_query_accept_failures_total",
          "Accepts of query connections that failed (too many open files, no memory, a connection lost before it "
          "was accepted), each retried",
          queries.acceptFailures.Get());

  // Without the intake the whole group is left out instead of being reported as zeros.
  if (nats.enabled.load(std::memory_order_relaxed)) {
    Gauge(out, "stager_nats_leases_held", "Stream partitions whose lease this stager holds", nats.leasesHeld.Get());
    Counter(out, "stager_nats_leases_lost_total", "Partition leases this stager held and lost", nats.leasesLost.Get());
    Counter(out, "stager_nats_messages_total", "Stream messages taken from the owned partitions", nats.messages.Get());
    Gauge(out, "stager_nats_partitions_behind",
          "Held partitions not yet read up to the stream's end (0: every message published so far is taken)",
          nats.partitionsBehind.Get());
    out.Family("stager_nats_taken_sequence", "gauge",
               "Stream sequence of the last message taken, by partition this stager has held");
    const int partitions = nats.partitions.load(std::memory_order_relaxed);
    // The second condition keeps the index inside takenSequence, whatever partition count the
    // stream has.
    for (int p = 0; p < partitions && p < static_cast<int>(kMaxPartitions); ++p) {
      const int64_t sequence = nats.takenSequence[p].Get();
      // 0 is the initial value, so a partition from which nothing was taken gets no sample.
      if (sequence > 0) {
        // The temporary string lives until the end of the full expression, so the label pointer is
        // valid only during this call.
        out.Sample("stager_nats_taken_sequence", ("partition=\"" + std::to_string(p) + "\"").c_str(),
                   static_cast<double>(sequence));
      }
    }
  }
}
