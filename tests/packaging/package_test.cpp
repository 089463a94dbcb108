// The Debian package, built the way a packager builds it (scripts/package: programs only, prefix /usr)
// and unpacked into a scratch folder, never installed: its programs run from the unpacked tree and print
// the build's version, the tree holds what the README's "Running as a service" section lists, and the
// systemd unit passes systemd-analyze verify where systemd is present. Also: the README's prerequisites line
// installs exactly what scripts/packages lists.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"
#include "stager_run.h"
#include "stager_version.h"

namespace {

// Building every program from scratch on a loaded 2-core machine.
constexpr int kPackageBuildSeconds = 540;
constexpr int kCommandSeconds = 60;

const std::vector<std::string> kPrograms = {"stager",      "stager-run",   "stager-sink",
                                            "stager-feed", "stager-query", "stager-dump"};

// The installed files besides the programs, as the README lists them.
const std::vector<std::string> kFiles = {
    "etc/stager/stager-run.conf",
    "etc/stager/ticks.spec",
    "usr/lib/systemd/system/stager.service",
    "usr/share/doc/stager/README.md",
    "usr/share/doc/stager/docs/protocols.md",
    "usr/share/doc/stager/docs/recovery-files.md",
    "usr/share/doc/stager/docs/key-file.md",
    "usr/share/doc/stager/examples/ticks.spec",
    "usr/share/doc/stager/examples/stager-run.conf",
};

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs a command to its end with its output in out and err; returns its wait status.
int RunCommand(const ScratchDir& dir, const std::vector<std::string>& command, int timeoutSeconds) {
  ChildProcess child("/usr/bin/env", command, dir.File("out"), dir.File("err"));
  EXPECT_TRUE(child.Wait(timeoutSeconds)) << command.back();
  return child.Status();
}

// A built and unpacked package in a scratch folder.
struct UnpackedPackage {
  ScratchDir dir;
  std::string tree;
  std::string log;  // what failed, when tree is empty
};

void BuildAndUnpack(UnpackedPackage& package) {
  const ScratchDir& dir = package.dir;
  const int status = RunCommand(dir,
                                {"BUILD_DIR=" + dir.File("build"), "OUT_DIR=" + dir.File("out-deb"), "JOBS=2",
                                 std::string(STAGER_SOURCE_DIR) + "/scripts/package"},
                                kPackageBuildSeconds);
  package.log = ReadFileText(dir.File("err"));
  if (status != 0) return;
  const std::string deb = dir.File("out-deb") + "/stager_" + kStagerVersion + "_amd64.deb";
  const std::string tree = dir.MakeSubdir("tree");
  if (RunCommand(dir, {"dpkg-deb", "-x", deb, tree}, kCommandSeconds) != 0) {
    package.log = ReadFileText(dir.File("err"));
    return;
  }
  package.tree = tree;
}

void ExpectProgramsPrintTheVersion(const UnpackedPackage& package) {
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    EXPECT_EQ(RunCommand(package.dir, {package.tree + "/usr/bin/" + program, "--version"}, kCommandSeconds), 0)
        << ReadFileText(package.dir.File("err"));
    EXPECT_NE(ReadFileText(package.dir.File("out")).find(kStagerVersion), std::string::npos);
  }
}

void ExpectConfigurationUnitAndDocuments(const UnpackedPackage& package) {
  for (const std::string& file : kFiles) EXPECT_TRUE(IsFile(package.tree + "/" + file)) << file;
  const std::string unit = ReadFileText(package.tree + "/usr/lib/systemd/system/stager.service");
  EXPECT_NE(unit.find("ExecStart=/usr/bin/stager-run --config /etc/stager/stager-run.conf"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=on-failure"), std::string::npos);
  EXPECT_NE(unit.find("KillSignal=SIGTERM"), std::string::npos);
}

void ExpectUnitPassesSystemdVerify(const UnpackedPackage& package) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) {
    printf("systemd-analyze is not installed: the unit is not verified\n");
    return;
  }
  // The unit names /usr/bin/stager-run, which is not installed here: verify a copy that runs the unpacked
  // one, so the check covers everything else in the unit as written.
  std::string unit = ReadFileText(package.tree + "/usr/lib/systemd/system/stager.service");
  const std::string installed = "/usr/bin/stager-run";
  const size_t at = unit.find(installed);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, installed.size(), package.tree + installed);
  package.dir.MakeSubdir("unit");
  const std::string copy = package.dir.WriteFile("unit/stager.service", unit);
  EXPECT_EQ(RunCommand(package.dir, {"systemd-analyze", "verify", copy}, kCommandSeconds), 0)
      << ReadFileText(package.dir.File("err"));
  EXPECT_EQ(ReadFileText(package.dir.File("err")), "");
}

// The words of a line after its first occurrence of prefix.
std::vector<std::string> WordsAfter(const std::string& text, const std::string& prefix) {
  std::vector<std::string> words;
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return words;
  std::istringstream line(text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size()));
  for (std::string word; line >> word;) words.push_back(word);
  return words;
}

TEST(Readme, PrerequisitesLineInstallsWhatScriptsPackagesLists) {
  std::vector<std::string> listed;
  for (const std::string& line : ReadLines(std::string(STAGER_SOURCE_DIR) + "/scripts/packages")) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string package;
    if (words >> package) listed.push_back(package);
  }
  const std::string readme = ReadFileText(std::string(STAGER_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(WordsAfter(readme, "sudo apt-get install "), listed);
}

// One test, because building the package is the slow part and every check needs it.
TEST(Package, BuildsUnpacksAndRunsFromItsTree) {
  UnpackedPackage package;
  BuildAndUnpack(package);
  ASSERT_FALSE(package.tree.empty()) << package.log;
  ExpectProgramsPrintTheVersion(package);
  ExpectConfigurationUnitAndDocuments(package);
  ExpectUnitPassesSystemdVerify(package);
}

}  // namespace
