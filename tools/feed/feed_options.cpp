// Parsing and checking of stager-feed's command line.
#include "feed_options.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "peer_number.h"
#include "peer_options.h"
#include "peer_socket.h"
#include "utl_log.h"

namespace {

// Turns the command line into a FeedOptions, or into one logged reason why it cannot be used.
// FeedParseOptions gives the shared parser the option table and a callback, and ApplyOption checks
// and stores each value as it is met. Rules that involve several options wait until all have been
// read, so the order on the command line does not matter: first the number of positional
// arguments, which depends on the options, then CheckCombination. Text values are kept as
// pointers, not copies, so the argument strings must live as long as the options.
const char kUsage[] =
    "Usage: stager-feed SPECFILE HOST PORT1 PORT2 [options]\n"
    "       stager-feed SPECFILE --write-frames FILE [options]\n"
    "Feeds records to the stager's data ports: connects to PORT1 and PORT2 (the second connection\n"
    "carries nothing, or with --acks the stager's acknowledgements) and sends the records as frames\n"
    "of back-to-back records in wire form.\n"
    "Records are CSV lines key,time,value1,... with the time in microseconds and the values in the\n"
    "order of the spec file; a field holding a comma, a quote or a line break is written in double\n"
    "quotes with its quotes doubled. Whenever the input pauses, the records read so far are sent at\n"
    "once, in a shorter frame, so a live stream on standard input reaches the stager without delay.\n"
    "Options:\n"
    "  --input FILE            read the CSV from FILE (default: standard input)\n"
    "  --records-per-frame N   records per frame (default 256)\n"
    "  --terminate             end with a zero-length frame, which makes the stager stop at once\n"
    "                          without shipping, instead of just closing the connections\n"
    "  --synthetic N           send N generated records instead of reading CSV\n"
    "  --series S              the generated records cycle through S series (default 1)\n"
    "  --first-series K        number the generated series from K (default 0), so that several\n"
    "                          feeds at once each generate their own series\n"
    "  --start T               time of the first generated record (default: now, in microseconds\n"
    "                          since the epoch); each later record is --step microseconds later\n"
    "  --step D                microseconds between consecutive generated records (default 1)\n"
    "  --seed X                seed of the generated values (default 1)\n"
    "  --write-frames FILE     write the frames to FILE instead of sending them\n"
    "  --send-frames FILE      send FILE, written by --write-frames, as it is\n"
    "  --quiet                 no progress lines\n"
    "  --acks                  read the acknowledgements of a stager started with --feed-acks on the\n"
    "                          second connection, keep every frame until its records are\n"
    "                          acknowledged, and end only once all are\n"
    "  --ack-timeout S         with --acks: the connection counts as lost when no acknowledgement\n"
    "                          comes for S seconds while records wait for one (default 10)\n"
    "  --ack-window SIZE       with --acks: hold at most SIZE bytes of frames not acknowledged, and\n"
    "                          pause sending while they fill it (K, M or G: powers of 1024; default 64M)\n"
    "  --retry N               with --acks: after a lost connection, connect again up to N times,\n"
    "                          waiting 0.1 s, then twice as long each time up to 5 s, and send again\n"
    "                          every record not acknowledged; the count starts over once a whole\n"
    "                          frame is acknowledged again. Records may arrive twice, never zero times\n"
    "  -h, --help              show this text\n"
    "  --version               show the version\n"
    "  (an option's value may also follow an equals sign: --name=VALUE)\n"
    "Standard error: a progress line every second on long runs, then the count and the rate.\n"
    "With --acks the progress line also counts the acknowledged records, and a last line says that\n"
    "all were acknowledged and how many were sent again.\n"
    "Exit status: 0 all records sent (with --acks: and acknowledged); 1 some CSV lines were bad and\n"
    "skipped (each is reported with its line number); 2 an error (arguments, spec file, connection,\n"
    "sending); 4 with --acks, some records were not acknowledged: a line says how many, and that the\n"
    "first K were, so that the rest can be fed again.\n"
    "A stager that closes the data connections before the feed has ended is an error (status 2):\n"
    "the feed stops and says how many records at least were not taken. With --acks it is status 4,\n"
    "unless --retry connects again and every record is acknowledged in the end.\n";

// Always returns false, so that a caller can log and fail in one return statement. A null value
// leaves out the colon as well: with value "x" the line ends in "not: x", with null it ends after
// what.
bool Fail(const char* what, const char* value) {
  sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: %s%s%s\n", what, value != nullptr ? ": " : "",
           value != nullptr ? value : "");
  return false;
}

// Tells the parser which names exist and whether a value follows. A name added here also needs its
// own branch in ApplyOption, because whatever reaches the end of that function is read as the
// seed.
const std::vector<PeerOptionSpec> kOptions = {
    {"--input", PeerOptionValue::kRequired},
    {"--records-per-frame", PeerOptionValue::kRequired},
    {"--terminate", PeerOptionValue::kNone},
    {"--synthetic", PeerOptionValue::kRequired},
    {"--series", PeerOptionValue::kRequired},
    {"--first-series", PeerOptionValue::kRequired},
    {"--start", PeerOptionValue::kRequired},
    {"--step", PeerOptionValue::kRequired},
    {"--seed", PeerOptionValue::kRequired},
    {"--write-frames", PeerOptionValue::kRequired},
    {"--send-frames", PeerOptionValue::kRequired},
    {"--quiet", PeerOptionValue::kNone},
    {"--acks", PeerOptionValue::kNone},
    {"--ack-timeout", PeerOptionValue::kRequired},
    {"--ack-window", PeerOptionValue::kRequired},
    {"--retry", PeerOptionValue::kRequired},
};

// The table of every option: the feed's own and, in the NATS build, those of --nats.
std::vector<PeerOptionSpec> AllOptions() {
  // Works on a copy, so the NATS entries are added to the returned table and kOptions stays as it
  // is.
  std::vector<PeerOptionSpec> all = kOptions;
#if STAGER_WITH_NATS
  FeedNatsAddOptionSpecs(all);
#endif
  return all;
}

std::string Usage() {
  std::string usage = kUsage;
#if STAGER_WITH_NATS
  usage += std::string(kFeedNatsUsage) + kNatsOptionsHelp;
#endif
  return usage;
}

constexpr long kMaxRetry = 1000000;
// Comes to 86400 seconds, the figure written out in the error text for --ack-timeout; the two must
// change together.
constexpr double kMaxAckTimeoutSeconds = 24.0 * 3600;

// Applies the option name with its value text (null for an option without one).
bool ApplyOption(const char* name, const char* text, FeedOptions& options) {
#if STAGER_WITH_NATS
  // The NATS options are tried first. Only kNotNats lets the name go on to the comparisons below;
  // a bad value ends the parsing at once.
  switch (FeedNatsApplyOption(name, text, options.nats)) {
    case FeedNatsApplied::kApplied: return true;
    case FeedNatsApplied::kBadValue: return false;
    case FeedNatsApplied::kNotNats: break;
  }
#endif
  if (strcmp(name, "--terminate") == 0) {
    options.terminate = true;
    return true;
  }
  if (strcmp(name, "--quiet") == 0) {
    options.quiet = true;
    return true;
  }
  if (strcmp(name, "--acks") == 0) {
    options.acks = true;
    return true;
  }
  if (strcmp(name, "--retry") == 0) {
    // The flag is needed because --retry 0 leaves the same number as the default, yet
    // CheckCombination must still notice that the option was given without --acks.
    options.retryGiven = true;
    return PeerLongArg(kFeedTool, name, text, 0, kMaxRetry, options.retry);
  }
  if (strcmp(name, "--ack-timeout") == 0) {
    options.ackTimeoutGiven = true;
    // Written as !(x > 0) rather than x <= 0 so that a NaN is refused too: every ordered
    // comparison with NaN is false.
    if (!PeerParseFloat64(text, strlen(text), options.ackTimeoutSeconds) || !(options.ackTimeoutSeconds > 0) ||
        options.ackTimeoutSeconds > kMaxAckTimeoutSeconds) {
      return Fail("--ack-timeout needs a number of seconds above 0, at most 86400, not", text);
    }
    return true;
  }
  if (strcmp(name, "--ack-window") == 0) {
    options.ackWindowGiven = true;
    if (!PeerParseSize(text, options.ackWindowBytes)) {
      return Fail("--ack-window needs a size in bytes, optionally with K, M or G, not", text);
    }
    return true;
  }
  if (strcmp(name, "--input") == 0) {
    options.inputPath = text;
    return true;
  }
  if (strcmp(name, "--write-frames") == 0) {
    options.writeFrames = text;
    return true;
  }
  if (strcmp(name, "--send-frames") == 0) {
    options.sendFrames = text;
    return true;
  }
  if (strcmp(name, "--records-per-frame") == 0) {
    // The lower limit of 1 rules out frames that could never hold a record.
    return PeerLongArg(kFeedTool, name, text, 1, INT32_MAX, options.recordsPerFrame);
  }
  // Zero is allowed and asks for no generated records. Negative counts are refused, which keeps
  // the default of -1 free to mean that --synthetic was not given.
  if (strcmp(name, "--synthetic") == 0) return PeerLongArg(kFeedTool, name, text, 0, INT64_MAX, options.synthetic);
  if (strcmp(name, "--series") == 0) return PeerLongArg(kFeedTool, name, text, 1, INT32_MAX, options.series);
  if (strcmp(name, "--first-series") == 0) {
    return PeerLongArg(kFeedTool, name, text, 0, INT32_MAX, options.firstSeries);
  }
  // At least 1, so that each generated record is later than the one before it.
  if (strcmp(name, "--step") == 0) return PeerLongArg(kFeedTool, name, text, 1, INT32_MAX, options.step);
  if (strcmp(name, "--start") == 0) {
    // Parsed into a local long because options.start is an int64_t, which need not be the same
    // type as long. startGiven is set only after a good value; it tells an explicit --start 0
    // apart from no --start at all.
    long start = 0;
    if (!PeerLongArg(kFeedTool, name, text, 0, INT64_MAX, start)) return false;
    options.start = start;
    options.startGiven = true;
    return true;
  }
  // No name is compared here: --seed is the only entry of kOptions without a branch above. The
  // whole unsigned 64-bit range is wanted, hence the separate parser instead of PeerLongArg.
  if (!PeerParseUInt64(text, strlen(text), options.seed)) return Fail("--seed needs an unsigned number, not", text);
  return true;
}

// Needs the options complete, since it compares them with each other. It stops at the first
// conflict, so the user sees one reason at a time.
bool CheckCombination(const FeedOptions& options) {
  if (options.sendFrames != nullptr &&
      (options.writeFrames != nullptr || options.synthetic >= 0 || options.inputPath != nullptr)) {
    return Fail("--send-frames sends a file as it is; it takes no --write-frames, --synthetic or --input", nullptr);
  }
  if (options.synthetic >= 0 && options.inputPath != nullptr) {
    return Fail("--synthetic generates the records; it takes no --input", nullptr);
  }
  // The highest series number is firstSeries + series - 1, and it must not pass INT32_MAX. The
  // test is rearranged so that the sum itself is never formed and cannot overflow. With --series
  // 10 the largest --first-series accepted is 2147483638, whose last series is 2147483647. The
  // defaults 0 and 1 pass, so the check needs no test for --synthetic.
  if (options.firstSeries > INT32_MAX - options.series + 1) {
    return Fail("--first-series plus --series would pass the largest series number; use smaller ones", nullptr);
  }
#if STAGER_WITH_NATS
  if (!FeedNatsCheckOptions(options.nats, options.terminate, options.writeFrames != nullptr)) return false;
#endif
  if (!options.acks) {
    // Picks one option to name in the message. If several were given without --acks, --retry comes
    // before --ack-timeout, and that before --ack-window; null means none was given.
    const char* needsAcks = options.retryGiven        ? "--retry"
                            : options.ackTimeoutGiven ? "--ack-timeout"
                            : options.ackWindowGiven  ? "--ack-window"
                                                      : nullptr;
    if (needsAcks != nullptr) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool,
               "stager-feed: %s needs --acks: only records the stager acknowledges can be known to be taken\n",
               needsAcks);
      return false;
    }
  }
  // Frames written to a file have no second connection from which acknowledgements could be read.
  if (options.acks && options.writeFrames != nullptr) {
    return Fail("--acks reads the stager's acknowledgements; it takes no --write-frames", nullptr);
  }
#if STAGER_WITH_NATS
  if (options.acks && options.nats.enabled) {
    return Fail("--acks reads a stager's acknowledgements; with --nats the stream acknowledges each batch", nullptr);
  }
#endif
  return true;
}

// Whether the records go to a file or a stream, so that the command line names no stager.
bool WithoutStager(const FeedOptions& options) {
#if STAGER_WITH_NATS
  // The records go to the stream here, so host and ports are not expected, just as with a frames
  // file.
  if (options.nats.enabled) return true;
#endif
  return options.writeFrames != nullptr;
}

}  // namespace

FeedParseResult FeedParseOptions(int argc, char** argv, FeedOptions& options) {
  std::vector<const char*> positional;
  // Static, so the text is put together once, on the first call, and the pointer handed to the
  // parser stays valid.
  static const std::string usage = Usage();
  // The callback writes straight into the caller's options while parsing goes on. After any result
  // but kFeedParsed they may be partly filled in and should not be used.
  switch (PeerParseCommandLine(
      kFeedTool, usage.c_str(), argc, argv, AllOptions(),
      [&options](const char* name, const char* value) { return ApplyOption(name, value, options); }, positional)) {
    case PeerParsed::kHelpShown: return kFeedHelpShown;
    case PeerParsed::kBadArguments: return kFeedBadArguments;
    case PeerParsed::kParsed: break;
  }
  // Can be decided only after the parser has run, because --write-frames or --nats may stand after
  // the positional arguments. One argument is SPECFILE alone; four are SPECFILE HOST PORT1 PORT2.
  const size_t wanted = WithoutStager(options) ? 1 : 4;
  if (positional.size() != wanted) {
    sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: expected %s, got %zu arguments (see --help)\n",
             wanted == 1 ? (options.writeFrames != nullptr ? "SPECFILE with --write-frames" : "SPECFILE with --nats")
                         : "SPECFILE HOST PORT1 PORT2",
             positional.size());
    return kFeedBadArguments;
  }
  // The count check above guarantees that this element exists, and the three after it when wanted
  // is 4.
  options.specPath = positional[0];
  // Otherwise host stays null and both ports stay 0. Port 0 is refused when ports are given, and a
  // bad PORT1 ends the check before PORT2 is looked at.
  if (wanted == 4) {
    options.host = positional[1];
    if (!PeerLongArg(kFeedTool, "PORT1", positional[2], 1, kPeerMaxPort, options.port1) ||
        !PeerLongArg(kFeedTool, "PORT2", positional[3], 1, kPeerMaxPort, options.port2)) {
      return kFeedBadArguments;
    }
  }
  // Comes last, so a wrong number of arguments or a bad port is reported before any conflict
  // between options.
  return CheckCombination(options) ? kFeedParsed : kFeedBadArguments;
}
