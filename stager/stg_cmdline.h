// The program's command line: the named options (GNU style, before the positional arguments), the
// argument count check and usage text, the record specification named by the first positional argument,
// and the start-up parameters read from the others. Every number is checked whole; nothing is built here.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "stg_exitstatus.h"
#if STAGER_WITH_NATS
#include "stg_natsintake.h"
#endif
#include "utl_log.h"
#include "uts_stgsync.h"
#include "uts_tsspec.h"

// suts_StgParseCommandLine's result when start-up may go on (every other result is an exit status).
constexpr int kCommandLineStartUp = -1;
// The largest --sync-interval accepted, one hour.
constexpr long kMaxSyncIntervalMillis = 3600000;
// What the rest of start-up passes to the components. Plain data, filled once on the main thread; the
// strings point into argv (or into the struct itself) and live for the whole run.
struct suts_StgStartupParams {
  const char* specPath;            // positional 1
  const char* recoveryPath;        // positional 2: this run's recovery files and key file
  const char* shipHost;            // positional 3
  unsigned short shipPort1;        // positional 4, 1 to 65535
  unsigned short shipPort2;        // positional 5
  unsigned short dataListenPort1;  // positional 6
  unsigned short dataListenPort2;  // positional 7
  long windowMicros;               // positional 8 (seconds) times 1000000; always positive
  int queryPort1;                  // positional 9, 1 to 65535
  int queryPort2;                  // positional 10
  const char* recoverFromPath;     // positional 11, or null when absent (no replay)

  // Named options; each is its default when not given.
  const char* bindAddress;  // --bind: dotted IPv4 address of every listening socket; null = any address
  // --metrics [ADDR:]PORT: the endpoint's port (0 = no endpoint) and address ("" = the --bind address).
  unsigned short metricsPort;
  char metricsAddress[INET_ADDRSTRLEN];
  long syncIntervalMillis;   // --sync-interval: 0 .. kMaxSyncIntervalMillis, or kNoSyncInterval (never)
  bool shipAcks;             // --ship-acks: records are confirmed when the ship host acknowledges their pass
  bool shipSparse;           // --ship-sparse: no key group for a key without records in the pass
  bool serve;                // --serve: the data ports stay open for any number of feeders
  bool feedAcks;             // --feed-acks: each feeder's logged records are acknowledged on its connection 2
  uint64_t maxBacklogBytes;  // --max-backlog: reading pauses above this many recovery file bytes; 0 = no limit
  sutl_LogLevel logLevel;    // --log-level: the least important line written (default kInfo)
  sutl_LogFormat logFormat;  // --log-format: plain (default) or json
#if STAGER_WITH_NATS
  // --nats and the options that go with it: the NATS intake in place of the data receiver.
  suts_StgNatsParams nats;
#endif
};

// The first steps of main. Options come first (getopt_long: "--name VALUE" or "--name=VALUE"; "--" ends
// them); the positional arguments follow. Returns kCommandLineStartUp when start-up may go on (spec
// loaded with at least one field, params filled, the log level and format set from them). Otherwise
// returns the exit status, with the spec left empty and the log settings untouched: 0 after --help or
// --version (text on standard output); kUsageExitStatus after one line on standard error naming what is
// wrong (an unknown option, a missing or bad option value, a port that is not a whole number from 1 to
// 65535, a window width that is not a whole positive number of seconds, a spec that fails to load or has
// no field, after the loader's own message), or, for a positional argument count other than 10 or 11,
// after the usage text.
// Requires: main thread (getopt keeps global state, which this resets on entry).
int suts_StgParseCommandLine(int argc, char** argv, suts_tsspec& spec, suts_StgStartupParams& params);
