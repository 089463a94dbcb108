// Test support for end-to-end runs: the stager and its peer tools as child processes on loopback, with
// their output in a scratch directory. Every process is ended by its pid when the run goes away.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"

// Waits up to timeoutSeconds until some socket listens on the TCP port (read from /proc/net/tcp*),
// without connecting to it: the stager takes the first connection on a data port as its feeder.
bool WaitUntilListening(int port, int timeoutSeconds);

// A stager-sink on free ports, writing the shipped records as CSV to sink.csv.
class SinkProcess {
 public:
  // extraArgs are passed after the ports (e.g. "--exit-on-close", "--read-delay-ms").
  SinkProcess(const ScratchDir& dir, const std::string& name, const std::string& specPath,
              const std::vector<std::string>& extraArgs);
  int Port1() const { return port1_; }
  int Port2() const { return port2_; }
  ChildProcess& Process() { return *process_; }
  std::string CsvPath() const { return csv_; }
  std::string StderrPath() const { return stderr_; }

 private:
  std::string csv_;
  std::string stderr_;
  std::unique_ptr<ChildProcess> process_;
  int port1_ = -1;
  int port2_ = -1;
};

// Data and query ports for one stager run, all different, leased for as long as the object lives.
struct StagerPorts {
  StagerPorts();
  PortLease lease;
  int data1;
  int data2;
  int query1;
  int query2;
};

// Starts the stager; waits until its data ports listen (false when they do not within the time-out).
std::unique_ptr<ChildProcess> StartStager(const ScratchDir& dir, const std::string& name, const std::string& spec,
                                          const std::string& recoveryDir, int shipPort1, int shipPort2,
                                          const StagerPorts& ports, int windowSeconds,
                                          const std::string& recoverFrom = "");

// Runs stager-feed to its end on the given CSV file; returns its wait status.
int RunFeeder(const ScratchDir& dir, const std::string& spec, const std::string& csvPath, const StagerPorts& ports);

// The lines of a text file, without their line feeds, in file order.
std::vector<std::string> ReadLines(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> DirectoryNames(const std::string& path);
