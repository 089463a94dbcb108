// Test support for end-to-end runs of the stager with its peer tools.
#include "stager_run.h"
#include "wait_clock.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>

// Runs the stager, its sink and its feeder as child processes that share a scratch directory,
// where their output goes and is read back. A sink comes first, as the stager needs its ship ports
// on the command line; the leased data and query ports are then given to the stager, and the data
// ports also to the feeder. The lease is declared before the port numbers in StagerPorts, so it is
// filled when they are read from it.
StagerPorts::StagerPorts()
    : lease(4), data1(lease.Port(0)), data2(lease.Port(1)), query1(lease.Port(2)), query2(lease.Port(3)) {}

// Passes 0 for both ports and learns the real ones from the port file, waiting up to 60 for its
// line feed. If that wait fails, both ports stay -1.
SinkProcess::SinkProcess(const ScratchDir& dir, const std::string& name, const std::string& specPath,
                         const std::vector<std::string>& extraArgs, const std::vector<std::string>& storeArgs)
    : csv(dir.File(name + ".csv")), stderrPath(dir.File(name + ".err")) {
  std::string portFile = dir.File(name + ".ports");
  std::vector<std::string> args = {specPath, "0", "0", "--port-file", portFile};
  const std::vector<std::string> csvArgs = {"--output", csv};
  // A non-empty storeArgs replaces the pair --output and CSV path as a whole, and then CsvPath
  // names a file this command line never mentions.
  const std::vector<std::string>& output = storeArgs.empty() ? csvArgs : storeArgs;
  args.insert(args.end(), output.begin(), output.end());
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  process = std::make_unique<ChildProcess>(BuiltProgram("stager-sink"), args, dir.File(name + ".out"), stderrPath);
  if (WaitForFileText(portFile, "\n", 60)) {
    std::istringstream ports(ReadFileText(portFile));
    ports >> port1 >> port2;
  }
}

std::unique_ptr<ChildProcess> StartStager(const ScratchDir& dir, const std::string& name, const std::string& spec,
                                          const std::string& recoveryDir, int shipPort1, int shipPort2,
                                          const StagerPorts& ports, int windowSeconds, const std::string& recoverFrom,
                                          const std::vector<std::string>& options) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {spec, recoveryDir, "127.0.0.1", std::to_string(shipPort1), std::to_string(shipPort2),
                           std::to_string(ports.data1), std::to_string(ports.data2), std::to_string(windowSeconds),
                           std::to_string(ports.query1), std::to_string(ports.query2)});
  // The recovery source is an optional last argument, so it is left out when empty instead of
  // being passed as an empty string.
  if (!recoverFrom.empty()) args.push_back(recoverFrom);
  const std::string err = dir.File(name + ".err");
  std::ofstream(err, std::ios::trunc);  // an earlier run's ready line must not count for this one
  auto stager = std::make_unique<ChildProcess>(BuiltProgram("stager"), args, dir.File(name + ".out"), err);
  // Either line ends the wait, and so does the deadline after 120 seconds. The process is returned
  // in all three cases, so a caller that needs a running stager has to check the text of NAME.err.
  const double deadline = MonotonicSeconds() + 120;
  for (;;) {
    const std::string text = ReadFileText(err);
    if (text.find(kReadyLine) != std::string::npos || text.find(kCannotStartLine) != std::string::npos) break;
    if (MonotonicSeconds() > deadline) break;
    PauseMillis(5);
  }
  return stager;
}

int RunFeeder(const ScratchDir& dir, const std::string& spec, const std::string& csvPath, const StagerPorts& ports) {
  const std::vector<std::string> args = {
      spec, "127.0.0.1", std::to_string(ports.data1), std::to_string(ports.data2), "--input", csvPath, "--quiet"};
  ChildProcess feeder(BuiltProgram("stager-feed"), args, dir.File("feed.out"), dir.File("feed.err"));
  feeder.Wait(300);
  return feeder.Status();
}

// A last line without a line feed still counts, and empty lines are kept: "a\n\nb" gives "a", ""
// and "b". A file that cannot be opened gives no lines.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order, so sorting makes the result comparable with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}
