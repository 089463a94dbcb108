// The lines of stager-query's standard input, read straight from the descriptor through PeerWait, so a
// stop signal ends the wait for the next line.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "peer_signals.h"

// The program's name: the start of its lines on standard error, and their log tag.
constexpr char kQueryTool[] = "stager-query";

class QueryLines {
 public:
  QueryLines(int input, PeerSignals* signals);

  // Sets line to the next line without its line end ("\n" or "\r\n"; the last line may lack one).
  // Returns 1 when a line was read, 0 at the end of the input, -1 when reading failed (reported).
  int Next(std::string& line);

 private:
  // Reads the next block. Returns 1, 0 at the end of the input, -1 on a failure (reported).
  int Fill();

  int fd;
  PeerSignals* stopSignals;
  // Invariant: begin <= end <= block.size(); bytes [begin, end) are read and not yet handed out.
  std::vector<char> block;
  size_t begin = 0;
  size_t end = 0;
};
