// The three record sources of stager-feed: CSV lines, generated records, and a frames file sent as it
// is. The first two encode into a FeedOutput; the frames file is checked whole before anything is sent.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "feed_options.h"
#include "feed_output.h"
#include "uts_tsspec.h"

// Encodes every CSV record read from the descriptor fd. A bad record is reported with its line number
// and skipped; badLines counts them. The wait for input goes through signals. Returns false when the
// output failed or the input could not be read.
bool FeedFromCsv(int fd, const suts_tsspec& spec, FeedOutput& output, PeerSignals* signals, long& badLines);

// The first generated time stamp: --start, or now in microseconds since the epoch. Returns false, with
// the reason on standard error, when the last generated time stamp would not fit in 63 bits.
bool FeedSyntheticStart(const FeedOptions& options, int64_t& start);
// Generates options.synthetic records cycling through options.series series from start on.
bool FeedSynthetic(const FeedOptions& options, int64_t start, const suts_tsspec& spec, FeedOutput& output);

// A frames file mapped into memory and checked: whole frames, each holding whole records of the spec.
class FeedFramesFile {
 public:
  FeedFramesFile() = default;
  ~FeedFramesFile();
  FeedFramesFile(const FeedFramesFile&) = delete;
  FeedFramesFile& operator=(const FeedFramesFile&) = delete;

  // Maps and checks path; the reason of a refusal is on standard error.
  bool Open(const char* path, const suts_tsspec& spec);
  // Sends the file as it is, in large writes at frame boundaries.
  bool Send(FeedOutput& output) const;

 private:
  const unsigned char* data = nullptr;  // the mapping, or null for an empty file
  size_t size = 0;
  // Invariant once open: the frames of data in order; frameRecords[i] is the record count of frame i.
  std::vector<uint32_t> frameRecords;
};
