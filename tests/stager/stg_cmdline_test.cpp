// The command line: the usage text and exit status of a wrong call (the program run as a child), the
// refusal of an unusable spec or window width, and how the arguments become start-up parameters.
#include "stg_cmdline.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"

namespace {

const std::string kUsage =
    "Args: Specfile RecoveryPath ShipHost ShipPort1 ShipPort2 DataListenPort1 DataListenPort2 TW[sec] QPort1 "
    "QPort2 <RecoverFromPath>\n ";

// The ten arguments of a valid call with the given spec file; tests change single entries.
std::vector<std::string> ValidArgs(const std::string& specPath) {
  return {specPath, "/rec", "shiphost", "7001", "7002", "7003", "7004", "2", "7005", "7006"};
}

struct Parsed {
  int status;
  suts_StgStartupParams params;
  std::string stderrText;
  int32_t numFields;
};

// The params point into args, which the caller keeps.
Parsed Parse(std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "stager";
  argv.push_back(&program[0]);
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  suts_tsspec spec{};
  Parsed out{};
  ::testing::internal::CaptureStderr();
  out.status = suts_StgParseCommandLine(static_cast<int>(argv.size()) - 1, argv.data(), spec, out.params);
  out.stderrText = ::testing::internal::GetCapturedStderr();
  out.numFields = spec.numFields;
  spec.Clear();
  return out;
}

class CommandLine : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string specPath = dir.WriteFile("spec", "trades string64 id int64 qty\n");
};

TEST_F(CommandLine, ArgumentsBecomeStartupParameters) {
  std::vector<std::string> args = ValidArgs(specPath);
  Parsed p = Parse(args);
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.stderrText, "");
  EXPECT_EQ(p.numFields, 2);
  EXPECT_STREQ(p.params.recoveryPath, "/rec");
  EXPECT_STREQ(p.params.shipHost, "shiphost");
  EXPECT_EQ(p.params.shipPort1, 7001);
  EXPECT_EQ(p.params.shipPort2, 7002);
  EXPECT_EQ(p.params.dataListenPort1, 7003);
  EXPECT_EQ(p.params.dataListenPort2, 7004);
  EXPECT_EQ(p.params.windowMicros, 2000000);
  EXPECT_EQ(p.params.queryPort1, 7005);
  EXPECT_EQ(p.params.queryPort2, 7006);
  EXPECT_EQ(p.params.recoverFromPath, nullptr);

  std::vector<std::string> withReplay = ValidArgs(specPath);
  withReplay.push_back("/old");
  p = Parse(withReplay);
  ASSERT_EQ(p.status, 0);
  EXPECT_STREQ(p.params.recoverFromPath, "/old");
}

TEST_F(CommandLine, PortsAreReadBase10AndTruncatedTo16Bits) {
  struct Case {
    const char* text;
    unsigned short port;
  } cases[] = {{"abc", 0}, {"65535", 65535}, {"65536", 0}, {"70000", 4464}, {"0x10", 0}, {"012", 12}, {"-1", 65535},
               {"80tail", 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> args = ValidArgs(specPath);
    args[3] = args[4] = args[5] = args[6] = c.text;
    Parsed p = Parse(args);
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.params.shipPort1, c.port);
    EXPECT_EQ(p.params.shipPort2, c.port);
    EXPECT_EQ(p.params.dataListenPort1, c.port);
    EXPECT_EQ(p.params.dataListenPort2, c.port);
  }
}

TEST_F(CommandLine, WindowWidthMustBeAPositiveNumberOfSeconds) {
  for (const char* tw : {"0", "-3", "soon", "", "9223372036855", "99999999999999999999"}) {
    SCOPED_TRACE(tw);
    std::vector<std::string> args = ValidArgs(specPath);
    args[7] = tw;
    Parsed p = Parse(args);
    EXPECT_EQ(p.status, 8);
    EXPECT_EQ(p.numFields, 0);
    EXPECT_EQ(p.stderrText,
              std::string("Argument TW[sec] must be a whole number of seconds from 1 to 9223372036854: ") + tw + "\n");
  }
  std::vector<std::string> args = ValidArgs(specPath);
  args[7] = "9223372036854";
  Parsed p = Parse(args);
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.params.windowMicros, 9223372036854000000L);
}

TEST_F(CommandLine, UnusableSpecIsRefused) {
  const std::string refusal = "The stager cannot start without a record specification with at least a key field: ";
  struct Case {
    std::string path;
    std::string loaderMessage;
  } cases[] = {
      {dir.File("missing"), "ERROR suts_tspec: Cannot open specfile " + dir.File("missing") + "\n"},
      {dir.WriteFile("bad", "s INT32 k\n"), "ERROR suts_tspec: Syntax, bad type INT32\n"},
      {dir.WriteFile("incomplete", "s int32\n"), "ERROR suts_tspec: Incomplete spec file!\n"},
      {dir.WriteFile("nofield", "s\n"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args = ValidArgs(c.path);
    Parsed p = Parse(args);
    EXPECT_EQ(p.status, 8);
    EXPECT_EQ(p.stderrText, c.loaderMessage + refusal + c.path + "\n");
  }
}

struct ProgramRun {
  int status;
  std::string stderrText;
};

ProgramRun RunStager(const ScratchDir& dir, const std::vector<std::string>& args) {
  ChildProcess child(BuiltProgram("stager"), args, dir.File("out"), dir.File("err"));
  EXPECT_TRUE(child.Wait(60));
  return {child.Status(), ReadFileText(dir.File("err"))};
}

TEST_F(CommandLine, ProgramWithWrongArgumentCountPrintsUsageAndExits8) {
  std::vector<std::string> nine = ValidArgs(specPath);
  nine.pop_back();
  std::vector<std::string> twelve = ValidArgs(specPath);
  twelve.push_back("/old");
  twelve.push_back("extra");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, nine, twelve}) {
    SCOPED_TRACE(args.size());
    ProgramRun run = RunStager(dir, args);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 8);
    EXPECT_EQ(run.stderrText, kUsage);
    EXPECT_EQ(run.stderrText.size(), 130u);
  }
}

TEST_F(CommandLine, ProgramRefusesEmptySpecAndZeroWindowBeforeBuildingAnything) {
  std::string emptySpec = dir.WriteFile("empty", "");
  ProgramRun run = RunStager(dir, ValidArgs(emptySpec));
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 8);
  EXPECT_EQ(run.stderrText, "ERROR suts_tspec: Incomplete spec file!\n"
                            "The stager cannot start without a record specification with at least a key field: " +
                                emptySpec + "\n");

  std::vector<std::string> args = ValidArgs(specPath);
  args[7] = "0";
  run = RunStager(dir, args);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 8);
  EXPECT_EQ(run.stderrText, "Argument TW[sec] must be a whole number of seconds from 1 to 9223372036854: 0\n");
}

}  // namespace
