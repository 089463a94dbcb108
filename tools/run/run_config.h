// stager-run's settings: one table of keys, each readable from a configuration file ("key = value") and
// from the command line ("--key value" or "--key=value"); the command line wins over the file. Every
// refusal names the file and line, or the option, and what is wrong.
#pragma once

#include <string>
#include <vector>

struct RunConfig {
  std::string spec;
  std::string dataDir;
  std::string shipHost;
  long shipPort1 = 0;
  long shipPort2 = 0;
  long dataPort1 = 0;
  long dataPort2 = 0;
  long queryPort1 = 0;
  long queryPort2 = 0;
  long windowSeconds = 0;
  // Passed on to the stager as its named options when set (empty or -1: not set).
  std::string bind;
  std::string metrics;
  long syncIntervalMillis = -1;
  bool shipAcks = false;
  // The supervisor's own.
  bool restart = false;
  double backoffInitialSeconds = 1;
  double backoffLimitSeconds = 60;
  std::string stagerProgram;  // empty: the stager installed beside stager-run
};

enum RunConfigResult { kRunConfigOk, kRunConfigHelp, kRunConfigBad };

// Reads the command line (and the file named by --config, if any) into config. Reports every refusal on
// standard error; kRunConfigBad then means a usage error.
RunConfigResult RunReadConfig(int argc, char** argv, RunConfig& config);

// The usage text of stager-run.
extern const char kRunUsage[];
