// stager-feed --nats: its options, and the producer that connects, makes or checks the stream and runs
// the publisher.
#include "feed_nats.h"

#if STAGER_WITH_NATS

#include <string.h>
#include <unistd.h>

#include "feed_natspublisher.h"
#include "feed_natsstream.h"
#include "feed_options.h"
#include "peer_number.h"
#include "utl_log.h"
#include "uts_natsstream.h"
#include "uts_partition.h"

namespace {

// How long the stream's API calls may take: long enough for a leader election.
constexpr int64_t kStreamApiWaitMillis = 15000;
// How long the library may take to end its threads once the producer is done.
constexpr int64_t kLibraryCloseMillis = 5000;
// This limit and the next bound each option alone. Both at their maximum, 60000 ms times 100
// tries, pass FeedNatsApplyOption but are refused by FeedNatsCheckOptions, which looks at the
// product.
constexpr long kMaxPublishTimeoutMillis = 60000;
constexpr long kMaxPublishTries = 100;
constexpr long kMillisPerSecond = 1000;

// Always returns false, so a caller can report and refuse in one expression: return Fail(...), or
// valid || Fail(...), where the message is built and logged only when the value is bad.
bool Fail(const std::string& text) {
  sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: %s\n", text.c_str());
  return false;
}

}  // namespace

const char kFeedNatsUsage[] =
    "\n"
    "Usage: stager-feed SPECFILE --nats URLS --stream NAME [--partitions P] [options]\n"
    "Publishes the records to a NATS JetStream stream instead of a stager: each record goes to the\n"
    "partition of its key, subject NAME.<partition>, in batches of whole records; every batch is\n"
    "resent on time-out under the same message id until the stream acknowledges it. The progress\n"
    "lines count the records handed to the publisher; the last line counts those acknowledged.\n"
    "Exit status: 0 every batch acknowledged; 1 some CSV lines were bad and skipped, every other\n"
    "record acknowledged; 2 an error, or some batches have no acknowledgement (how many is said).\n"
    "  --stream NAME           the stream (letters, digits, '-' and '_')\n"
    "  --partitions P          the partition count; must be the stream's (default: the stream's)\n"
    "  --create-stream         create the stream and its lease bucket NAME_leases first, or check\n"
    "                          that they exist with the same settings (never deletes one); needs\n"
    "                          --partitions\n"
    "  --replicas N            the replicas of a created stream and bucket (default 3)\n"
    "  --batch-bytes B         publish a batch once the next record would take it past B bytes\n"
    "                          (default 32768)\n"
    "  --publish-timeout MS    wait MS milliseconds for a batch's acknowledgement (default 5000)\n"
    "  --publish-tries N       send a batch at most N times (default 12)\n"
    "  --producer-id ID        the start of every message id (default HOST-PID-SECONDS); a run\n"
    "                          again with the same ID and the same input within 10 minutes stores\n"
    "                          no batch twice\n"
    "NATS connection (prefer files for secrets: a password on the command line shows in ps):\n";

// An option listed here also needs its branch in FeedNatsApplyOption, or that function answers
// kNotNats for it. The connection options come from a table that ends with a null pointer; the
// loop relies on that end mark.
void FeedNatsAddOptionSpecs(std::vector<PeerOptionSpec>& specs) {
  for (const char* const* name = kNatsOptionNames; *name != nullptr; ++name) {
    specs.push_back({*name, PeerOptionValue::kRequired});
  }
  for (const char* name : {"--stream", "--partitions", "--replicas", "--batch-bytes", "--publish-timeout",
                           "--publish-tries", "--producer-id"}) {
    specs.push_back({name, PeerOptionValue::kRequired});
  }
  specs.push_back({"--create-stream", PeerOptionValue::kNone});
}

// The connection options are tried first, and only a name they do not know reaches the comparisons
// below. kNotNats leaves options unchanged, so the caller can try the name elsewhere; kBadValue
// means the reason has been logged.
FeedNatsApplied FeedNatsApplyOption(const char* name, const char* text, FeedNatsOptions& options) {
  auto result = [](bool ok) { return ok ? FeedNatsApplied::kApplied : FeedNatsApplied::kBadValue; };
  std::string error;
  switch (suts_NatsApplyOption(name, text, options.connection, error)) {
    case suts_NatsOption::kApplied:
      if (strcmp(name, "--nats") == 0) options.enabled = true;
      return FeedNatsApplied::kApplied;
    case suts_NatsOption::kBadValue: return result(Fail(error));
    case suts_NatsOption::kNotNats: break;
  }
  if (strcmp(name, "--create-stream") == 0) {
    options.createStream = true;
    return FeedNatsApplied::kApplied;
  }
  if (strcmp(name, "--stream") == 0) {
    // Only the pointer is kept, so text must outlive options and the producer that reads it;
    // producerId below is a std::string and holds its own copy. Both are stored before the check,
    // so after kBadValue they hold the refused value.
    options.stream = text;
    return result(suts_IsStreamName(text) ||
                  Fail(std::string("--stream needs a name of letters, digits, '-' and '_', not: ") + text));
  }
  if (strcmp(name, "--producer-id") == 0) {
    options.producerId = text;
    return result(suts_IsStreamName(text) ||
                  Fail(std::string("--producer-id needs letters, digits, '-' and '_', not: ") + text));
  }
  if (strcmp(name, "--partitions") == 0) {
    return result(PeerLongArg(kFeedTool, name, text, 1, kMaxPartitions, options.partitions));
  }
  if (strcmp(name, "--replicas") == 0) {
    return result(PeerLongArg(kFeedTool, name, text, 1, kNatsMaxReplicas, options.replicas));
  }
  if (strcmp(name, "--batch-bytes") == 0) {
    return result(PeerLongArg(kFeedTool, name, text, kNatsMinBatchBytes, kNatsMaxBatchBytes, options.batchBytes));
  }
  if (strcmp(name, "--publish-timeout") == 0) {
    return result(PeerLongArg(kFeedTool, name, text, 1, kMaxPublishTimeoutMillis, options.publishTimeoutMillis));
  }
  if (strcmp(name, "--publish-tries") == 0) {
    return result(PeerLongArg(kFeedTool, name, text, 1, kMaxPublishTries, options.publishTries));
  }
  return FeedNatsApplied::kNotNats;
}

bool FeedNatsCheckOptions(const FeedNatsOptions& options, bool terminate, bool writeFrames) {
  // Null and 0 stand for an option that was not given. --partitions accepts values from 1 up, so a
  // 0 here cannot have come from the command line.
  const bool streamOptions = options.stream != nullptr || options.partitions != 0 || options.createStream;
  if (!options.enabled) {
    return !streamOptions || Fail("--stream, --partitions and --create-stream go with --nats URLS");
  }
  std::string error;
  if (!suts_NatsCheckSettings(options.connection, error)) return Fail(error);
  if (options.stream == nullptr) return Fail("--nats needs --stream NAME");
  if (options.createStream && options.partitions == 0) return Fail("--create-stream needs --partitions P");
  if (terminate || writeFrames) return Fail("--nats publishes to a stream; it takes no --terminate or --write-frames");
  // The tries of one batch, each a full time-out apart, must fit inside the window in which the
  // stream recognises a repeated message id. The defaults give 5000 * 12 = 60000 ms against 600000
  // ms and pass; 60000 ms with 10 tries gives exactly 600000 and is refused.
  if (options.publishTimeoutMillis * options.publishTries >= kNatsDuplicateWindowSeconds * kMillisPerSecond) {
    return Fail("--publish-timeout times --publish-tries must stay below the stream's duplicate window (" +
                std::to_string(kNatsDuplicateWindowSeconds) + " s), or a batch sent again could be stored twice");
  }
  return true;
}

FeedNatsProducer::FeedNatsProducer(const FeedNatsOptions& options, const suts_tsspec& spec, PeerSignals& signals)
    : settings(options), recordSpec(spec), stopSignals(signals) {}

// The order matters: the publishing thread is joined before the connection it sends on goes away,
// and the publisher object is freed last, because the library's acknowledgement callback holds a
// pointer to it. The join waits for the end of the pipe, so after a successful Start the caller
// must have closed framesFd first. A Start that failed early leaves some of these pointers null.
FeedNatsProducer::~FeedNatsProducer() {
  if (publisher != nullptr) (void)publisher->Join();
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  // The library's threads end here, so no late acknowledgement can reach the publisher after it.
  if (connection != nullptr) nats_CloseAndWait(kLibraryCloseMillis);
  publisher.reset();
}

// Relies on FeedNatsCheckOptions having passed: settings.stream is used as a non-null string. The
// publisher is made last, once the stream is known to exist with the right partition count, so no
// record is taken for a stream that cannot hold it. After a failure the destructor releases what
// was made.
bool FeedNatsProducer::Start(int& framesFd) {
  std::string error;
  connection = suts_NatsConnect(settings.connection, kFeedTool, error);
  if (connection == nullptr) return Fail("Cannot start: " + error);
  jsOptions options;
  jsOptions_Init(&options);
  // This context serves only the calls that create and inspect the stream; the publisher makes its
  // own, with its acknowledgement handler.
  options.Wait = kStreamApiWaitMillis;
  natsStatus status = natsConnection_JetStream(&js, connection, &options);
  if (status != NATS_OK) {
    js = nullptr;
    return Fail("Cannot start: JetStream cannot be used at " + settings.connection.urls + ": " +
                suts_NatsStatusText(status));
  }
  const std::string stream = settings.stream;
  if (settings.createStream) {
    bool created = false;
    if (!FeedNatsCreateStream(js, stream, static_cast<uint32_t>(settings.partitions),
                              static_cast<int>(settings.replicas), created, error)) {
      return Fail(error);
    }
    sutl_Log(sutl_LogLevel::kInfo, kFeedTool,
             "stager-feed: stream %s %s (%ld partitions, %ld replicas, lease bucket %s)\n", stream.c_str(),
             created ? "created" : "exists with these settings, kept", settings.partitions, settings.replicas,
             suts_LeaseBucket(stream).c_str());
  }
  if (!suts_NatsStreamPartitions(js, stream, partitionCount, error)) return Fail(error);
  // The partition is computed from the key and the count, so another count would send a key's new
  // records elsewhere than its old ones. With --partitions 8 on a stream of 16 the run stops here;
  // with 0 the stream's own count is taken.
  if (settings.partitions != 0 && partitionCount != static_cast<uint32_t>(settings.partitions)) {
    return Fail("the stream " + stream + " has " + std::to_string(partitionCount) + " partitions, not " +
                std::to_string(settings.partitions) + " (--partitions): a key must always land in one partition");
  }
  publisher = std::make_unique<FeedNatsPublisher>(connection, settings, partitionCount, recordSpec,
                                                  natsConnection_GetMaxPayload(connection), stopSignals);
  return publisher->Start(framesFd);
}

// Call only after Start returned true, as publisher is null otherwise. Join returns once each
// batch is acknowledged or given up, so the totals are final. Refused records, unreadable frames
// and unacknowledged batches each make the result false, and the closing summary is logged in
// every case.
bool FeedNatsProducer::Finish() {
  const FeedNatsTotals totals = publisher->Join();
  const std::string stream = settings.stream;
  bool ok = true;
  if (totals.refusedRecords > 0) {
    ok = Fail(std::to_string(totals.refusedRecords) + " records are longer than the servers' message limit (" +
              std::to_string(natsConnection_GetMaxPayload(connection)) + " bytes) and were not published");
  }
  // The publisher logged each of these when it met them, so only the result changes here.
  if (totals.unreadableFrames > 0) ok = false;
  if (totals.unacknowledged > 0) {
    sutl_Log(sutl_LogLevel::kError, kFeedTool,
             "stager-feed: %ld of %ld batches (%ld records) have no acknowledgement from stream %s (last error: "
             "%s); their records may be missing from the stream\n",
             totals.unacknowledged, totals.batches, totals.unacknowledgedRecords, stream.c_str(),
             totals.lastError.c_str());
    ok = false;
  }
  // records and bytes grow only when a batch is acknowledged, while batches counts each one that
  // was sent or tried: with 10 batches and 1 given up, the line shows 10 batches, 9 acknowledged
  // and the records of those 9.
  sutl_Log(sutl_LogLevel::kInfo, kFeedTool,
           "stager-feed: published %ld records in %ld batches (%llu bytes) to stream %s; %ld batches "
           "acknowledged, %ld sent again, %ld already stored\n",
           totals.records, totals.batches, static_cast<unsigned long long>(totals.bytes), stream.c_str(),
           totals.acknowledged, totals.resends, totals.duplicates);
  return ok;
}

#endif  // STAGER_WITH_NATS
