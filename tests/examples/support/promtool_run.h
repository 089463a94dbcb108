// Test support: promtool run as a child process in a scratch directory, and the paths of the example
// files it checks.
#pragma once

#include <string>
#include <vector>

#include "scratch_dir.h"

// The example files, in the source tree.
std::string AlertRulesPath();
std::string AlertTestsPath();
std::string DashboardPath();

struct PromtoolResult {
  int status;          // its exit status, or -1 when it did not exit within the time-out
  std::string output;  // standard output and standard error, in that order
};
// Runs promtool with args; its output files go to the scratch directory. A rule test file names its
// rule files relative to its own directory.
PromtoolResult RunPromtool(const ScratchDir& dir, const std::vector<std::string>& args);
