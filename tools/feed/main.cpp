// stager-feed: the stager's feeder. Sends records, read as CSV or generated, to the stager's data ports
// as frames of back-to-back records, or writes the frames to a file, or sends such a file as it is.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "feed_options.h"
#include "feed_output.h"
#include "feed_progress.h"
#include "feed_sources.h"
#include "peer_exit.h"
#include "peer_signals.h"
#include "peer_socket.h"
#include "peer_spec.h"
#include "peer_version.h"
#include "utl_log.h"

namespace {

// Parses the options, loads the spec and runs one transfer from a single source to a single
// destination. Run prepares the source first, then opens the frames file or the connections, and
// passes everything through one FeedOutput that reports to one FeedProgress. Failures are turned
// into exit statuses here, and skipped CSV lines give a status of their own.
constexpr mode_t kFramesFileMode = 0644;

// Encodes the records of the chosen source into output; badLines counts skipped CSV lines.
bool Encode(const FeedOptions& options, int64_t syntheticStart, const suts_tsspec& spec, FeedOutput& output, int input,
            PeerSignals& signals, long& badLines) {
  if (options.synthetic >= 0) return FeedSynthetic(options, syntheticStart, spec, output);
  return FeedFromCsv(input, spec, output, &signals, badLines);
}

int Run(const FeedOptions& options, const suts_tsspec& spec, PeerSignals& signals) {
  FeedFramesFile framesFile;
  if (options.sendFrames != nullptr && !framesFile.Open(options.sendFrames, spec)) return kPeerExitError;
  int64_t syntheticStart = 0;
  if (options.synthetic >= 0 && !FeedSyntheticStart(options, syntheticStart)) return kPeerExitError;
  int input = STDIN_FILENO;
  if (options.synthetic < 0 && options.sendFrames == nullptr && options.inputPath != nullptr) {
    input = open(options.inputPath, O_RDONLY);
    if (input < 0) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: cannot read %s: %s\n", options.inputPath,
               strerror(errno));
      return kPeerExitError;
    }
  }

  PeerSocketPair connections;  // the first carries every frame; the second is connected, never written
  std::string error;
  int outFd = -1;
#if STAGER_WITH_NATS
  // With --nats the frames go into a pipe to the publisher, as they would go to a frames file.
  FeedNatsProducer producer(options.nats, spec, signals);
  const bool toNats = options.nats.enabled;
  if (toNats && !producer.Start(outFd)) return kPeerExitError;
#else
  const bool toNats = false;
#endif
  if (options.writeFrames != nullptr) {
    outFd = open(options.writeFrames, O_WRONLY | O_CREAT | O_TRUNC, kFramesFileMode);
    if (outFd < 0) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: cannot create %s: %s\n", options.writeFrames,
               strerror(errno));
      return kPeerExitError;
    }
  } else if (!toNats && !PeerConnectPair(options.host, options.port1, options.port2, connections, error,
                                         PeerConnectWatch{&signals, PeerDeadline::Never()})) {
    sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: %s\n", error.c_str());
    return kPeerExitError;
  }

  FeedProgress progress(!options.quiet);
  FeedOutput output(outFd >= 0 ? outFd : connections.first, outFd < 0, connections.second, options.recordsPerFrame,
                    progress, &signals);
  progress.Start();
  long badLines = 0;
  bool ok = options.sendFrames != nullptr ? framesFile.Send(output, progress)
                                          : Encode(options, syntheticStart, spec, output, input, signals, badLines);
  ok = ok && output.Finish(options.terminate);
  if (toNats) {
    close(outFd);  // the end of the publisher's input
#if STAGER_WITH_NATS
    ok = producer.Finish() && ok;
#endif
  } else if (outFd >= 0 && close(outFd) != 0 && ok) {
    sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: writing %s failed: %s\n", options.writeFrames,
             strerror(errno));
    ok = false;
  }
  if (input != STDIN_FILENO) close(input);
  if (!ok) return kPeerExitError;
  if (!toNats) progress.PrintTotals(outFd >= 0 ? "wrote" : "sent");
  if (badLines > 0) {
    sutl_Log(sutl_LogLevel::kWarning, kFeedTool, "stager-feed: %ld bad CSV lines skipped\n", badLines);
    return kPeerExitBadLines;
  }
  return kPeerExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // A stop signal ends the feed at the wait that sees it, as its default action would.
  PeerSignals signals("stager-feed", PeerStopMode::kEndAtOnce);
  if (PeerVersionAsked("stager-feed", argc, argv)) return kPeerExitOk;
  FeedOptions options;
  switch (FeedParseOptions(argc, argv, options)) {
    case kFeedHelpShown: return kPeerExitOk;
    case kFeedBadArguments: return kPeerExitError;
    case kFeedParsed: break;
  }
  suts_tsspec spec{};
  if (!PeerLoadSpec(spec, options.specPath, "stager-feed")) return kPeerExitError;
  int status = Run(options, spec, signals);
  spec.Clear();
  return status;
}
