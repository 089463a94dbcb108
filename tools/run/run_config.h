// stager-run's settings: one table of keys, each readable from a configuration file ("key = value") and
// from the command line ("--key value" or "--key=value"); the command line wins over the file. Every
// refusal names the file and line, or the option, and what is wrong.
#pragma once

#include <string>
#include <vector>

// Every field takes part in operator==, which tells whether SIGHUP brought new settings.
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
  bool feedAcks = false;
  std::string maxBacklog;  // a size as PeerParseSize reads it
  // Passed on as --serve, and the supervisor's own: restart after any end that was not a stop asked for.
  bool serve = false;
  // The NATS intake (stager --nats), passed on as the stager's options when nats is set; the
  // credentials only as files, since a command line is visible to every user.
  std::string nats;
  std::string stream;
  std::string partitions;  // checked by the stager, the home of the partition limit
  std::string own;
  bool standby = false;
  std::string stagerId;
  std::string natsUser;
  std::string natsPasswordFile;
  std::string natsTokenFile;
  std::string natsCreds;
  std::string natsCa;
  // The supervisor's own.
  bool restart = false;
  double backoffInitialSeconds = 1;
  double backoffLimitSeconds = 60;
  std::string stagerProgram;  // empty: the stager installed beside stager-run
  std::string configFile;     // the file named by --config; empty when none was
};

// Whether two readings of the configuration give the same settings.
bool operator==(const RunConfig& a, const RunConfig& b);
inline bool operator!=(const RunConfig& a, const RunConfig& b) { return !(a == b); }

enum RunConfigResult { kRunConfigOk, kRunConfigHelp, kRunConfigBad };

// Reads the command line (and the file named by --config, if any) into config, which starts from the
// defaults. Reports every refusal on standard error; kRunConfigBad then means a usage error. Read again
// on SIGHUP with the same command line, so a refusal then has the same form.
RunConfigResult RunReadConfig(int argc, char** argv, RunConfig& config);

// The stager's options for the NATS intake keys, in key order; none when nats is not set.
std::vector<std::string> RunNatsArgs(const RunConfig& config);

// The usage text of stager-run.
extern const char kRunUsage[];
