// The program's command line: the argument count check and usage text, the record specification named
// by argument 1, and the start-up parameters read from the other arguments. Nothing is built here.
#pragma once

#include "uts_tsspec.h"

// Exit status of a wrong call: bad argument count, unusable spec, bad window width.
constexpr int kUsageExitStatus = 8;

// What the rest of start-up passes to the components. Plain data, filled once on the main thread; the
// strings point into argv and live for the whole run.
struct suts_StgStartupParams {
  const char* specPath;         // argument 1
  const char* recoveryPath;     // argument 2: this run's recovery files and key file
  const char* shipHost;         // argument 3
  unsigned short shipPort1;     // argument 4, truncated to 16 bits
  unsigned short shipPort2;     // argument 5, truncated to 16 bits
  unsigned short dataListenPort1;  // argument 6, truncated to 16 bits
  unsigned short dataListenPort2;  // argument 7, truncated to 16 bits
  long windowMicros;            // argument 8 (seconds) times 1000000; always positive
  int queryPort1;               // argument 9 as read; the query engine truncates it to 16 bits
  int queryPort2;               // argument 10 as read
  const char* recoverFromPath;  // argument 11, or null when absent (no replay)
};

// The first steps of main. Numbers are read with base-10 strtol, so text that is not a number reads as
// 0. Returns 0 when start-up may go on (spec loaded with at least one field, params filled), or
// kUsageExitStatus after a message on standard error, with the spec left empty: for an argument count
// other than 10 or 11 the usage text; for a spec that fails to load or has no field, the loader's own
// message and a line naming the file; for a window width that is not a positive number of seconds
// (or too large to be counted in microseconds), a line naming the argument.
int suts_StgParseCommandLine(int argc, char** argv, suts_tsspec& spec, suts_StgStartupParams& params);
