// The command line of stager-feed: where records come from (CSV or generated), where the frames go (the
// stager's data ports or a frames file) and how they are cut into frames.
#pragma once

#include <stdint.h>

#include "feed_nats.h"

// The program's name: the start of its lines on standard error, and their log tag.
constexpr char kFeedTool[] = "stager-feed";

constexpr long kDefaultRecordsPerFrame = 256;
constexpr double kDefaultAckTimeoutSeconds = 10;
constexpr int64_t kDefaultAckWindowBytes = 64 << 20;

struct FeedOptions {
  const char* specPath = nullptr;
  const char* host = nullptr;  // null when the frames go to a file
  long port1 = 0;
  long port2 = 0;
  const char* inputPath = nullptr;  // CSV input; null: standard input
  long recordsPerFrame = kDefaultRecordsPerFrame;
  bool terminate = false;  // end with a zero-length frame instead of just closing
  long synthetic = -1;     // number of generated records; -1: read CSV
  long series = 1;         // generated series (keys)
  long firstSeries = 0;    // the number of the first generated series; several feeds take disjoint ranges
  bool startGiven = false;
  int64_t start = 0;                  // first generated time stamp, microseconds
  long step = 1;                      // microseconds between consecutive generated records
  uint64_t seed = 1;                  // seed of the generated values
  const char* writeFrames = nullptr;  // encode into this file instead of sending
  const char* sendFrames = nullptr;   // send this frames file as it is
  bool quiet = false;                 // no progress lines
#if STAGER_WITH_NATS
  FeedNatsOptions nats;  // --nats: publish to a stream instead
#endif
  bool acks = false;  // read the stager's acknowledgements and end only once all came
  // Whether the options below were given: each needs acks.
  bool retryGiven = false;
  bool ackTimeoutGiven = false;
  bool ackWindowGiven = false;
  long retry = 0;  // attempts to connect again after a lost connection
  double ackTimeoutSeconds = kDefaultAckTimeoutSeconds;
  int64_t ackWindowBytes = kDefaultAckWindowBytes;
};

enum FeedParseResult { kFeedParsed, kFeedHelpShown, kFeedBadArguments };

// Parses argv into options; prints the usage for --help and a reason for bad arguments.
FeedParseResult FeedParseOptions(int argc, char** argv, FeedOptions& options);
