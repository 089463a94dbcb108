// stager-feed --nats: the feed's records go to a JetStream stream instead of a stager, cut by key into
// partitions (uts_partition.h) and published in batches, each one resent on time-out under the same
// message id until the stream acknowledges it. The feed's sources write their frames into a pipe as
// they would to a stager; the producer reads them there, so every source works unchanged. Compiled
// only when STAGER_WITH_NATS is on.
#pragma once

#if STAGER_WITH_NATS

#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

#include "peer_options.h"
#include "peer_signals.h"
#include "uts_natsconnect.h"
#include "uts_tsspec.h"

// The batch size: a batch is published once the next record would take it past this. Publishing to an
// R3 stream measured 88 MB/s with 4 KiB messages and 163-199 MB/s with 16-64 KiB ones.
constexpr long kNatsDefaultBatchBytes = 32 << 10;
constexpr long kNatsMinBatchBytes = 1 << 10;
constexpr long kNatsMaxBatchBytes = 1 << 20;
constexpr long kNatsDefaultReplicas = 3;
constexpr long kNatsMaxReplicas = 5;
// How long a batch waits for its acknowledgement before it is sent again, and how often it is sent at
// most: together longer than a leader election (a stall of 4-6 s), far shorter than the stream's
// duplicate window.
constexpr long kNatsDefaultPublishTimeoutMillis = 5000;
constexpr long kNatsDefaultPublishTries = 12;
// The stream's duplicate window: a batch sent again within it is stored once.
constexpr long kNatsDuplicateWindowSeconds = 600;

struct FeedNatsOptions {
  bool enabled = false;  // --nats given
  suts_NatsSettings connection;
  const char* stream = nullptr;  // --stream
  long partitions = 0;           // --partitions; 0: as the stream's description records
  bool createStream = false;     // --create-stream
  long replicas = kNatsDefaultReplicas;
  long batchBytes = kNatsDefaultBatchBytes;
  long publishTimeoutMillis = kNatsDefaultPublishTimeoutMillis;
  long publishTries = kNatsDefaultPublishTries;
  std::string producerId;  // --producer-id; empty: HOST-PID-SECONDS
};

// The lines of stager-feed --help about --nats.
extern const char kFeedNatsUsage[];
// Adds the --nats options to a table of stager-feed's options.
void FeedNatsAddOptionSpecs(std::vector<PeerOptionSpec>& specs);

enum class FeedNatsApplied { kNotNats, kApplied, kBadValue };
// Applies the option name with its value when it is one of the --nats options (the reason of a bad
// value is on standard error).
FeedNatsApplied FeedNatsApplyOption(const char* name, const char* text, FeedNatsOptions& options);
// Checks the --nats options as a whole; the feed's own options that cannot go with --nats are
// terminate and writeFrames. The reason of a refusal is on standard error.
[[nodiscard]] bool FeedNatsCheckOptions(const FeedNatsOptions& options, bool terminate, bool writeFrames);

class FeedNatsPublisher;

class FeedNatsProducer {
 public:
  FeedNatsProducer(const FeedNatsOptions& options, const suts_tsspec& spec, PeerSignals& signals);
  ~FeedNatsProducer();
  FeedNatsProducer(const FeedNatsProducer&) = delete;
  FeedNatsProducer& operator=(const FeedNatsProducer&) = delete;

  // Connects, creates the stream (--create-stream) or checks that it is there, and starts publishing
  // what is written to framesFd, a pipe's write end for the feed's output. False with the reason on
  // standard error.
  [[nodiscard]] bool Start(int& framesFd);
  // Requires: framesFd closed by the caller. Publishes the rest, waits for every acknowledgement or
  // the last try of every batch, and reports the totals or how many batches have no acknowledgement.
  // Returns whether every record is acknowledged by the stream.
  [[nodiscard]] bool Finish();

 private:
  const FeedNatsOptions& settings;
  const suts_tsspec& recordSpec;
  PeerSignals& stopSignals;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  uint32_t partitionCount = 0;
  std::unique_ptr<FeedNatsPublisher> publisher;
};

#endif  // STAGER_WITH_NATS
