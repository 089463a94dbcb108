// `cmake --install` of this build into a scratch prefix: every file lands under that prefix, the unit
// runs the installed stager-run on the installed configuration, which names the installed record
// specification; and systemd-analyze rates the unit's sandbox, where it is installed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"
#include "stager_run.h"

namespace {

constexpr int kCommandSeconds = 120;
// The exposure systemd-analyze may give the unit at most (0 is sealed, 10 is fully exposed).
constexpr double kMostExposure = 2.5;
constexpr const char kSystemdAnalyze[] = "/usr/bin/systemd-analyze";

// The files installed besides the programs, under the prefix.
const std::vector<std::string> kFiles = {
    "bin/stager",
    "bin/stager-run",
    "etc/stager/stager-run.conf",
    "etc/stager/ticks.spec",
    "lib/systemd/system/stager.service",
    "share/doc/stager/README.md",
    "share/doc/stager/examples/stager-run.conf",
};

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// This build's folder: the one holding bin/.
std::string BuildDir() {
  const std::string bin = STAGER_BIN_DIR;
  return bin.substr(0, bin.rfind('/'));
}

// Runs a command to its end with its output in out and err; returns its wait status.
int RunCommand(const ScratchDir& dir, const std::vector<std::string>& command) {
  ChildProcess child("/usr/bin/env", command, dir.File("out"), dir.File("err"));
  EXPECT_TRUE(child.Wait(kCommandSeconds)) << command.front();
  return child.Status();
}

// The text after the first "key=" at the start of a line, to the line's end.
std::string Setting(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix = dir.File("prefix");
    ASSERT_EQ(RunCommand(dir, {"cmake", "--install", BuildDir(), "--prefix", prefix}), 0)
        << ReadFileText(dir.File("err"));
    installLog = ReadFileText(dir.File("out"));
  }

  ScratchDir dir;
  std::string prefix;
  std::string installLog;
};

TEST_F(Installed, EveryFileLandsUnderThePrefix) {
  std::istringstream lines(installLog);
  int installed = 0;
  for (std::string line; std::getline(lines, line);) {
    for (const std::string& said : {std::string("-- Installing: "), std::string("-- Up-to-date: ")}) {
      if (line.rfind(said, 0) != 0) continue;
      ++installed;
      EXPECT_EQ(line.compare(said.size(), prefix.size() + 1, prefix + "/"), 0) << line;
    }
  }
  EXPECT_GT(installed, static_cast<int>(kFiles.size())) << installLog;
  for (const std::string& file : kFiles) EXPECT_TRUE(IsFile(prefix + "/" + file)) << file << "\n" << installLog;
}

TEST_F(Installed, UnitAndConfigurationNameTheInstalledPaths) {
  const std::string unit = ReadFileText(prefix + "/lib/systemd/system/stager.service");
  EXPECT_EQ(Setting(unit, "ExecStart"), prefix + "/bin/stager-run --config " + prefix + "/etc/stager/stager-run.conf")
      << unit;
  EXPECT_EQ(Setting(unit, "Documentation"), "file:" + prefix + "/share/doc/stager/README.md") << unit;
  const std::string config = ReadFileText(prefix + "/etc/stager/stager-run.conf");
  EXPECT_NE(config.find("\nspec = " + prefix + "/etc/stager/ticks.spec\n"), std::string::npos) << config;
  // The installed stager-run reads the installed configuration as far as its first check of it.
  EXPECT_EQ(RunCommand(dir, {prefix + "/bin/stager-run", "--config", prefix + "/etc/stager/stager-run.conf",
                             "--data-dir", dir.File("data"), "--stager", dir.File("no-such-stager")}),
            1 << 8)
      << ReadFileText(dir.File("err"));
  EXPECT_NE(ReadFileText(dir.File("err")).find("stager-run: cannot run the stager " + dir.File("no-such-stager")),
            std::string::npos)
      << ReadFileText(dir.File("err"));
}

TEST_F(Installed, SystemdAnalyzeRatesTheUnitsSandboxAsLittleExposed) {
  if (access(kSystemdAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed: the unit is not rated";
  const std::string unit = prefix + "/lib/systemd/system/stager.service";
  ASSERT_EQ(RunCommand(dir, {kSystemdAnalyze, "security", "--offline=true", unit}), 0) << ReadFileText(dir.File("err"));
  const std::string report = ReadFileText(dir.File("out"));
  const std::string overall = "Overall exposure level for stager.service: ";
  const size_t at = report.find(overall);
  ASSERT_NE(at, std::string::npos) << report;
  const double exposure = strtod(report.c_str() + at + overall.size(), nullptr);
  EXPECT_LE(exposure, kMostExposure) << report;
}

}  // namespace
