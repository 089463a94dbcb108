// Test support for end-to-end runs: the stager and its peer tools as child processes on loopback, with
// their output in a scratch directory. Every process is ended by its pid when the run goes away.
#pragma once

#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"

// A stager-sink on free ports, writing the shipped records as CSV to NAME.csv, or storing them where
// storeArgs say.
class SinkProcess {
 public:
  // extraArgs are passed after the ports (e.g. "--exit-on-close", "--read-delay-ms"); storeArgs, when
  // given, in place of the CSV output (SinkStore::SinkArgs, say).
  SinkProcess(const ScratchDir& dir, const std::string& name, const std::string& specPath,
              const std::vector<std::string>& extraArgs, const std::vector<std::string>& storeArgs = {});
  int Port1() const { return port1; }
  int Port2() const { return port2; }
  ChildProcess& Process() { return *process; }
  std::string CsvPath() const { return csv; }
  std::string StderrPath() const { return stderrPath; }

 private:
  std::string csv;
  std::string stderrPath;
  std::unique_ptr<ChildProcess> process;
  int port1 = -1;
  int port2 = -1;
};

// The record specification of the end-to-end runs: the example of the repository.
inline std::string SpecPath() { return std::string(STAGER_SOURCE_DIR) + "/examples/ticks.spec"; }

// Data and query ports for one stager run, all different, leased for as long as the object lives.
struct StagerPorts {
  StagerPorts();
  PortLease lease;
  int data1;
  int data2;
  int query1;
  int query2;
};

// The stager's line once every port listens and the ship host is connected, and its line for a start
// that failed.
constexpr const char kReadyLine[] = "TMain: Ready: ";
constexpr const char kCannotStartLine[] = "TMain: Cannot start: ";

// Starts the stager, with the named options before the positional arguments, and waits until its
// standard error (NAME.err) holds its ready line or its line for a failed start, or the time-out passes.
std::unique_ptr<ChildProcess> StartStager(const ScratchDir& dir, const std::string& name, const std::string& spec,
                                          const std::string& recoveryDir, int shipPort1, int shipPort2,
                                          const StagerPorts& ports, int windowSeconds,
                                          const std::string& recoverFrom = "",
                                          const std::vector<std::string>& options = {});

// Whether a wait status is a normal exit with code.
inline bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Runs stager-feed to its end on the given CSV file; returns its wait status.
int RunFeeder(const ScratchDir& dir, const std::string& spec, const std::string& csvPath, const StagerPorts& ports);

// The lines of a text file, without their line feeds, in file order.
std::vector<std::string> ReadLines(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> DirectoryNames(const std::string& path);
