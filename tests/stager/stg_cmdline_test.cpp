// The command line: the usage text and exit status of a wrong call (the program run as a child), the
// named options and their refusals, the refusal of an unusable spec, port or window width, and how the
// arguments become start-up parameters.
#include "stg_cmdline.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"
#include "stager_version.h"
#include "stderr_capture.h"

namespace {

// Checks the stager's command line at two levels: Parse calls suts_StgParseCommandLine inside the
// test process, and RunStager or a ChildProcess runs the built program. Tests start from
// ValidArgs, change an entry or put options in front, then compare the status, the parameters and
// the text printed. A status of kCommandLineStartUp means the parameters are ready for use; 0
// follows help or version, and 8 a refusal. An accepted call changes the log settings of the whole
// process, which is why the fixture restores them after a test.
const std::string kUsage =
    "Args: Specfile RecoveryPath ShipHost ShipPort1 ShipPort2 DataListenPort1 DataListenPort2 TW[sec] QPort1 "
    "QPort2 <RecoverFromPath>\n ";

// The ten arguments of a valid call with the given spec file; tests change single entries.
std::vector<std::string> ValidArgs(const std::string& specPath) {
  // Tests replace entries by index: 0 is the spec, 3 and 4 the ship ports, 5 and 6 the data ports,
  // 7 the window width in seconds, 8 and 9 the query ports. An eleventh entry, when added, is the
  // path to recover from.
  return {specPath, "/rec", "shiphost", "7001", "7002", "7003", "7004", "2", "7005", "7006"};
}

// What one parse left behind. The numFields value is that of the spec before it was cleared, so 0
// after a refusal shows that no fields were loaded.
struct Parsed {
  int status;
  suts_StgStartupParams params;
  std::string stdoutText;
  std::string stderrText;
  int32_t numFields;
};

// The params point into args, which the caller keeps.
Parsed Parse(std::vector<std::string>& args) {
  // This array and the program name end with the call, while the strings in args live on in the
  // caller. That is why args comes by reference: with a copy, the path and host pointers in the
  // returned params would dangle.
  std::vector<char*> argv;
  std::string program = "stager";
  argv.push_back(&program[0]);
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  suts_tsspec spec{};
  Parsed out{};
  // Both captures begin right before the parse and are taken right after it, so the texts hold the
  // output of this one call.
  StdoutCapture stdoutCapture;
  StderrCapture stderrCapture;
  out.status = suts_StgParseCommandLine(static_cast<int>(argv.size()) - 1, argv.data(), spec, out.params);
  out.stderrText = stderrCapture.Take();
  out.stdoutText = stdoutCapture.Take();
  // Has to be read before Clear, which empties the spec.
  out.numFields = spec.numFields;
  spec.Clear();
  return out;
}

class CommandLine : public ::testing::Test {
 protected:
  // A parse that succeeded set the process's log settings: the defaults come back for the next test.
  void TearDown() override {
    sutl_SetLogLevel(sutl_LogLevel::kInfo);
    sutl_SetLogFormat(sutl_LogFormat::kPlain);
  }
  // Declared before specPath because members are initialized in order of declaration, and specPath
  // writes its file into this directory.
  ScratchDir dir;
  // A name followed by pairs of type and field: id and qty make the two fields that numFields
  // reports.
  std::string specPath = dir.WriteFile("spec", "trades string64 id int64 qty\n");
};

TEST_F(CommandLine, ArgumentsBecomeStartupParameters) {
  std::vector<std::string> args = ValidArgs(specPath);
  Parsed p = Parse(args);
  ASSERT_EQ(p.status, kCommandLineStartUp);
  EXPECT_EQ(p.stderrText, "");
  EXPECT_EQ(p.numFields, 2);
  EXPECT_STREQ(p.params.recoveryPath, "/rec");
  EXPECT_STREQ(p.params.shipHost, "shiphost");
  EXPECT_EQ(p.params.shipPort1, 7001);
  EXPECT_EQ(p.params.shipPort2, 7002);
  EXPECT_EQ(p.params.dataListenPort1, 7003);
  EXPECT_EQ(p.params.dataListenPort2, 7004);
  // The width is typed in seconds and kept in microseconds: 2 becomes 2 * 1000000.
  EXPECT_EQ(p.params.windowMicros, 2000000);
  EXPECT_EQ(p.params.queryPort1, 7005);
  EXPECT_EQ(p.params.queryPort2, 7006);
  EXPECT_EQ(p.params.recoverFromPath, nullptr);
  EXPECT_EQ(p.params.bindAddress, nullptr);
  EXPECT_EQ(p.params.metricsPort, 0);
  EXPECT_STREQ(p.params.metricsAddress, "");
  // The absent option has a value of its own, since 0 is an interval that a user may ask for.
  EXPECT_EQ(p.params.syncIntervalMillis, kNoSyncInterval);
  EXPECT_FALSE(p.params.shipAcks);

  // A new vector, not a changed args, with the optional eleventh argument at its end. It has to
  // outlive the checks on p, whose recoverFromPath points into it.
  std::vector<std::string> withReplay = ValidArgs(specPath);
  withReplay.push_back("/old");
  p = Parse(withReplay);
  ASSERT_EQ(p.status, kCommandLineStartUp);
  EXPECT_STREQ(p.params.recoverFromPath, "/old");
}

TEST_F(CommandLine, PortsMustBeWholeNumbersFrom1To65535) {
  // Port 0 can stand for a refusal because 0 is itself outside the accepted range. The texts probe
  // both edges (1 and 65535 pass, 0 and 65536 do not), a leading zero, which is read as decimal
  // (012 is 12, not octal 10), and a number too large for 64 bits.
  struct Case {
    const char* text;
    int port;  // 0: refused
  } cases[] = {{"65535", 65535},
               {"1", 1},
               {"012", 12},
               {"abc", 0},
               {"0", 0},
               {"65536", 0},
               {"70000", 0},
               {"-1", 0},
               {"0x10", 0},
               {"80tail", 0},
               {"", 0},
               {"8.0", 0},
               {"99999999999999999999", 0}};
  // Every port argument, by its index in ValidArgs and its name in the usage text.
  using Params = suts_StgStartupParams;
  // Index 7 is left out, being the window width and not a port. The reader functions let one loop
  // check a different field for each row; a lambda without captures converts to such a plain
  // function pointer.
  struct Argument {
    size_t index;
    const char* name;
    int (*read)(const Params&);
  } arguments[] = {
      {3, "ShipPort1", [](const Params& p) -> int { return p.shipPort1; }},
      {4, "ShipPort2", [](const Params& p) -> int { return p.shipPort2; }},
      {5, "DataListenPort1", [](const Params& p) -> int { return p.dataListenPort1; }},
      {6, "DataListenPort2", [](const Params& p) -> int { return p.dataListenPort2; }},
      {8, "QPort1", [](const Params& p) -> int { return p.queryPort1; }},
      {9, "QPort2", [](const Params& p) -> int { return p.queryPort2; }},
  };
  for (const Argument& a : arguments) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(a.name) + " " + c.text);
      std::vector<std::string> args = ValidArgs(specPath);
      args[a.index] = c.text;
      Parsed p = Parse(args);
      if (c.port == 0) {
        EXPECT_EQ(p.status, 8);
        // A bad port leaves no spec loaded, although the spec file itself is good.
        EXPECT_EQ(p.numFields, 0);
        EXPECT_EQ(p.stderrText,
                  std::string("Argument ") + a.name + " must be a whole number from 1 to 65535: " + c.text + "\n");
        continue;
      }
      ASSERT_EQ(p.status, kCommandLineStartUp);
      EXPECT_EQ(a.read(p.params), c.port);
    }
  }
}

TEST_F(CommandLine, NamedOptionsComeBeforeTheArguments) {
  // The last three members have defaults, so a row names them only where its options change them.
  // A new member belongs at the end with a default, or the rows above would fill the wrong fields.
  struct Case {
    std::vector<std::string> options;
    const char* bind;  // null: any address
    int metricsPort;
    const char* metricsAddress;
    long syncInterval;
    bool shipAcks = false;
    sutl_LogLevel logLevel = sutl_LogLevel::kInfo;
    sutl_LogFormat logFormat = sutl_LogFormat::kPlain;
  } cases[] = {
      {{"--bind", "127.0.0.1"}, "127.0.0.1", 0, "", kNoSyncInterval},
      {{"--bind=10.1.2.3"}, "10.1.2.3", 0, "", kNoSyncInterval},
      {{"--metrics", "9100"}, nullptr, 9100, "", kNoSyncInterval},
      {{"--metrics=127.0.0.1:65535"}, nullptr, 65535, "127.0.0.1", kNoSyncInterval},
      {{"--sync-interval", "0"}, nullptr, 0, "", 0},
      {{"--sync-interval=3600000"}, nullptr, 0, "", 3600000},
      {{"--sync-int=5"}, nullptr, 0, "", 5},  // a unique abbreviation, as getopt_long allows
      {{"--ship-acks"}, nullptr, 0, "", kNoSyncInterval, true},
      {{"--log-level", "error"}, nullptr, 0, "", kNoSyncInterval, false, sutl_LogLevel::kError},
      {{"--log-level=warning"}, nullptr, 0, "", kNoSyncInterval, false, sutl_LogLevel::kWarning},
      {{"--log-level", "info"}, nullptr, 0, "", kNoSyncInterval, false, sutl_LogLevel::kInfo},
      {{"--log-level", "debug"}, nullptr, 0, "", kNoSyncInterval, false, sutl_LogLevel::kDebug},
      {{"--log-format", "json"}, nullptr, 0, "", kNoSyncInterval, false, sutl_LogLevel::kInfo, sutl_LogFormat::kJson},
      {{"--log-format=plain"}, nullptr, 0, "", kNoSyncInterval, false, sutl_LogLevel::kInfo, sutl_LogFormat::kPlain},
      {{"--bind", "127.0.0.2", "--metrics", "0.0.0.0:1", "--sync-interval", "100", "--ship-acks", "--"},
       "127.0.0.2",
       1,
       "0.0.0.0",
       100,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    std::vector<std::string> args = c.options;
    // The positional arguments follow the options. In the last row a lone -- marks the end of the
    // options and is not counted as an argument.
    for (const std::string& a : ValidArgs(specPath)) args.push_back(a);
    Parsed p = Parse(args);
    ASSERT_EQ(p.status, kCommandLineStartUp);
    EXPECT_EQ(p.stderrText, "");
    // Null and an empty address look the same here; making one side a std::string compares the
    // characters instead of the pointers.
    EXPECT_EQ(p.params.bindAddress == nullptr ? "" : p.params.bindAddress, std::string(c.bind ? c.bind : ""));
    EXPECT_EQ(p.params.metricsPort, c.metricsPort);
    EXPECT_STREQ(p.params.metricsAddress, c.metricsAddress);
    EXPECT_EQ(p.params.syncIntervalMillis, c.syncInterval);
    EXPECT_EQ(p.params.shipAcks, c.shipAcks);
    EXPECT_EQ(p.params.logLevel, c.logLevel);
    EXPECT_EQ(p.params.logFormat, c.logFormat);
    // The first and the last positional argument together show that the options in front have not
    // shifted the others.
    EXPECT_STREQ(p.params.specPath, specPath.c_str());
    EXPECT_EQ(p.params.queryPort2, 7006);
  }
}

TEST_F(CommandLine, BadOptionsAreRefusedWithOneLine) {
  const std::string usage = kUsage;
  // With alone set, nothing follows the option. Otherwise an option that lacks its value, such as
  // --bind, would take the spec path as the value, and the missing value would go unnoticed.
  struct Case {
    std::vector<std::string> options;  // the valid arguments follow unless `alone`
    bool alone;
    std::string message;
  } cases[] = {
      {{"--bogus"}, false, "Unknown option: --bogus; see stager --help\n"},
      {{"-x"}, false, "Unknown option: -x; see stager --help\n"},
      {{"--help=yes"}, false, "Option --help takes no value: --help=yes\n"},
      {{"--ship-acks=1"}, false, "Option --ship-acks takes no value: --ship-acks=1\n"},
      {{"--bind"}, true, "Option --bind needs a value (ADDR); see stager --help\n"},
      {{"--metrics"}, true, "Option --metrics needs a value ([ADDR:]PORT); see stager --help\n"},
      {{"--bind", "localhost"}, false, "Option --bind needs a dotted IPv4 address such as 127.0.0.1: localhost\n"},
      {{"--bind=1.2.3"}, false, "Option --bind needs a dotted IPv4 address such as 127.0.0.1: 1.2.3\n"},
      {{"--log-level"}, true, "Option --log-level needs a value (LEVEL); see stager --help\n"},
      {{"--log-format"}, true, "Option --log-format needs a value (FORMAT); see stager --help\n"},
  };
  const std::string metricsRefusal =
      "Option --metrics needs [ADDR:]PORT, a dotted IPv4 address and a port from 1 to 65535: ";
  const std::string syncRefusal = "Option --sync-interval needs a whole number of milliseconds from 0 to 3600000: ";
  // Copied into a vector so that the loops below can add a row per bad value, each with the same
  // refusal and the value at its end.
  std::vector<Case> table(std::begin(cases), std::end(cases));
  for (const char* bad : {"0", "65536", "9100x", "127.0.0.1:", "host:9100", ":9100", "", "127.0.0.1:0"}) {
    table.push_back({{"--metrics", bad}, false, metricsRefusal + bad + "\n"});
  }
  // The range ends at 3600000, so 3600001 is the first number too large. The -1 is taken as the
  // value of the option although it starts with a dash.
  for (const char* bad : {"-1", "3600001", "1s", "", "0x10"}) {
    table.push_back({{"--sync-interval", bad}, false, syncRefusal + bad + "\n"});
  }
  // Level names must match in full and in lower case: neither INFO nor the short form warn will
  // do.
  for (const char* bad : {"verbose", "INFO", "warn", "", "3"}) {
    table.push_back({{"--log-level", bad},
                     false,
                     std::string("Option --log-level needs error, warning, info or debug: ") + bad + "\n"});
  }
  for (const char* bad : {"text", "JSON", ""}) {
    table.push_back(
        {{"--log-format", bad}, false, std::string("Option --log-format needs plain or json: ") + bad + "\n"});
  }
  for (const Case& c : table) {
    SCOPED_TRACE(c.options.back());
    std::vector<std::string> args = c.options;
    if (!c.alone) {
      for (const std::string& a : ValidArgs(specPath)) args.push_back(a);
    }
    Parsed p = Parse(args);
    EXPECT_EQ(p.status, 8);
    EXPECT_EQ(p.numFields, 0);
    // Compared as a whole, so a second line, or the usage text after the message, would fail the
    // test.
    EXPECT_EQ(p.stderrText, c.message);
    EXPECT_EQ(p.stdoutText, "");
  }

  // An option after the positional arguments is one more argument: a wrong count.
  std::vector<std::string> late = ValidArgs(specPath);
  // Ten arguments and these two words make twelve, one over the eleven a call may have, so the
  // answer is the usage text and not a message about --bind.
  late.push_back("--bind");
  late.push_back("127.0.0.1");
  Parsed p = Parse(late);
  EXPECT_EQ(p.status, 8);
  EXPECT_EQ(p.stderrText, usage);
}

// --serve and --feed-acks are flags; --max-backlog takes bytes with an optional K, M or G (powers of
// 1024) and refuses anything else with the option's line.
TEST_F(CommandLine, ServiceOptionsAndBacklogSizes) {
  {
    std::vector<std::string> args;
    for (const std::string& a : ValidArgs(specPath)) args.push_back(a);
    Parsed p = Parse(args);
    ASSERT_EQ(p.status, kCommandLineStartUp);
    EXPECT_FALSE(p.params.serve);
    EXPECT_FALSE(p.params.feedAcks);
    // The value 0 is what an absent option leaves; the text 0 is refused below, so the two cannot
    // be confused.
    EXPECT_EQ(p.params.maxBacklogBytes, 0u);
  }
  // The suffix multiplies by a power of 1024: 64K is 65536, and 4194304G is 2^22 * 2^30 = 2^52
  // bytes.
  const struct Good {
    const char* value;
    uint64_t bytes;
  } good[] = {{"1", 1},           {"4096", 4096},          {"64K", 64ull << 10}, {"512M", 512ull << 20},
              {"3G", 3ull << 30}, {"4194304G", 1ull << 52}};
  for (const Good& g : good) {
    SCOPED_TRACE(g.value);
    std::vector<std::string> args = {"--serve", "--feed-acks", "--max-backlog", g.value};
    for (const std::string& a : ValidArgs(specPath)) args.push_back(a);
    Parsed p = Parse(args);
    ASSERT_EQ(p.status, kCommandLineStartUp) << p.stderrText;
    EXPECT_TRUE(p.params.serve);
    EXPECT_TRUE(p.params.feedAcks);
    EXPECT_EQ(p.params.maxBacklogBytes, g.bytes);
  }
  // Suffixes are a single capital letter, so 1k, 1KB and 1T fail. 4294967297G is (2^32 + 1) * 2^30
  // bytes, which would fit in 64 bits and is refused all the same; cut to 32 bits, its number
  // would pass as 1.
  for (const char* bad :
       {"0", "0K", "", "K", "-1", "1.5M", "1KB", "1k", "12 ", "1T", "4294967297G", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> args = {"--max-backlog", bad};
    for (const std::string& a : ValidArgs(specPath)) args.push_back(a);
    Parsed p = Parse(args);
    EXPECT_EQ(p.status, 8);
    EXPECT_EQ(p.stderrText,
              std::string("Option --max-backlog needs a whole positive number of bytes, with K, M or G for KiB, MiB, "
                          "GiB: ") +
                  bad + "\n");
  }
  std::vector<std::string> flagWithValue = {"--serve=yes"};
  for (const std::string& a : ValidArgs(specPath)) flagWithValue.push_back(a);
  EXPECT_EQ(Parse(flagWithValue).stderrText, "Option --serve takes no value: --serve=yes\n");
}

// Follows the settings from the command line into sutl_Log: an accepted call takes effect at once
// for the whole process, and a refused one changes nothing.
TEST_F(CommandLine, AcceptedLogOptionsSetTheLogFunction) {
  std::vector<std::string> args = {"--log-level", "warning", "--log-format", "json"};
  for (const std::string& a : ValidArgs(specPath)) args.push_back(a);
  ASSERT_EQ(Parse(args).status, kCommandLineStartUp);
  StderrCapture err;
  // Information ranks below the warning level just set, so this line has to be dropped while the
  // next one is written.
  sutl_Log(sutl_LogLevel::kInfo, "TOrg", "TOrg: Total recs absorbed 1 delta 1  \n");
  sutl_Log(sutl_LogLevel::kWarning, "TMain", "WARNING: w\n");
  const std::string written = err.Take();
  EXPECT_EQ(written.find("absorbed"), std::string::npos) << written;
  // Only this part of the JSON object is compared, which leaves what comes before it open. The
  // line feed that ended the logged text is not in the message.
  EXPECT_NE(written.find(R"("level":"warning","thread":"TMain","message":"WARNING: w"})"), std::string::npos)
      << written;

  // A refused command line leaves the settings as they were.
  std::vector<std::string> bad = {"--log-format", "plain", "--bogus"};
  // The good --log-format plain comes before the unknown option, so a parser that applied options
  // while reading them would already have switched the format. The brace expected below shows that
  // JSON is still on.
  EXPECT_EQ(Parse(bad).status, 8);
  StderrCapture again;
  sutl_Log(sutl_LogLevel::kWarning, "TMain", "WARNING: w\n");
  EXPECT_EQ(again.Take().front(), '{');
}

TEST_F(CommandLine, HelpAndVersionPrintAndEndWithStatus0) {
  std::vector<std::string> version = {"--version"};
  Parsed p = Parse(version);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.stdoutText, std::string("stager ") + kStagerVersion + "\n");
  EXPECT_EQ(p.stderrText, "");

  // --help wins wherever it comes among the options, and even with a wrong argument count after them.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"--bind", "127.0.0.1", "--help", "x"}}) {
    // The second list has one positional argument, far too few for a start, yet help is printed
    // and the status is 0.
    p = Parse(args);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.stderrText, "");
    EXPECT_EQ(p.numFields, 0);
    // Samples of the help text, so its wording and layout may change as long as these pieces stay.
    for (const char* text : {"Usage: stager [OPTION]... Specfile RecoveryPath ShipHost", "RecoverFromPath", "--help",
                             "--version", "--bind ADDR", "--metrics [ADDR:]PORT", "--sync-interval MS", "--ship-acks",
                             "--serve", "--feed-acks", "--max-backlog BYTES", "Exit status:"}) {
      EXPECT_NE(p.stdoutText.find(text), std::string::npos) << text;
    }
  }
}

// The width has to fit a signed 64-bit count of microseconds, whose maximum is
// 9223372036854775807. 9223372036854 seconds give 9223372036854000000, which fits; one second more
// gives 9223372036855000000, which does not.
TEST_F(CommandLine, WindowWidthMustBeAPositiveNumberOfSeconds) {
  for (const char* tw : {"0", "-3", "soon", "", "4s", "4 ", "4.5", "9223372036855", "99999999999999999999"}) {
    SCOPED_TRACE(tw);
    std::vector<std::string> args = ValidArgs(specPath);
    // Entry 7 is the window width in ValidArgs.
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
  ASSERT_EQ(p.status, kCommandLineStartUp);
  EXPECT_EQ(p.params.windowMicros, 9223372036854000000L);
}

TEST_F(CommandLine, UnusableSpecIsRefused) {
  const std::string refusal = "The stager cannot start without a record specification with at least a key field: ";
  // The loader's own message, if there is one, comes before the refusal. A spec with a name and no
  // field gets no message from the loader, but it has no key field and is refused by the second
  // line alone.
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

// The status is the raw one from waiting for the child: WIFEXITED has to hold before WEXITSTATUS
// gives the exit code.
struct ProgramRun {
  int status;
  std::string stderrText;
};

// Every run writes to the same two file names in the directory, so the error text is read into the
// result before another run can replace it. A child that has not ended within 60 seconds fails the
// test.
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
  // The counts 0, 9 and 12 lie outside the 10 or 11 arguments that a start needs.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, nine, twelve}) {
    SCOPED_TRACE(args.size());
    ProgramRun run = RunStager(dir, args);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 8);
    EXPECT_EQ(run.stderrText, kUsage);
    // The length includes the line feed and the single space after it, which are easily lost when
    // the text is edited.
    EXPECT_EQ(run.stderrText.size(), 130u);
  }
}

TEST_F(CommandLine, ProgramAnswersHelpVersionAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdoutStart;
    std::string stderrText;
  } cases[] = {
      {{"--version"}, 0, std::string("stager ") + kStagerVersion + "\n", ""},
      {{"--help"}, 0, "Usage: stager [OPTION]...", ""},
      {{"--bogus"}, 8, "", "Unknown option: --bogus; see stager --help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Started directly and not through RunStager, which returns no standard output.
    ChildProcess child(BuiltProgram("stager"), c.args, dir.File("out"), dir.File("err"));
    ASSERT_TRUE(child.Wait(60));
    ASSERT_TRUE(WIFEXITED(child.Status()));
    EXPECT_EQ(WEXITSTATUS(child.Status()), c.status);
    // Compares just the beginning, since the help text goes on well past its first words.
    EXPECT_EQ(ReadFileText(dir.File("out")).compare(0, c.stdoutStart.size(), c.stdoutStart), 0);
    EXPECT_EQ(ReadFileText(dir.File("err")), c.stderrText);
  }
}

// Runs the real program with calls that have the right number of arguments, so the refusal comes
// from the content of one of them. The process has to end by itself with status 8 instead of going
// on as a running stager.
TEST_F(CommandLine, ProgramRefusesEmptySpecAndZeroWindowBeforeBuildingAnything) {
  const std::string emptySpec = dir.WriteFile("empty", "");
  std::vector<std::string> zeroWindow = ValidArgs(specPath);
  zeroWindow[7] = "0";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string stderrText;
  } cases[] = {
      {"empty spec", ValidArgs(emptySpec),
       "ERROR suts_tspec: Incomplete spec file!\n"
       "The stager cannot start without a record specification with at least a key field: " +
           emptySpec + "\n"},
      {"zero window", zeroWindow, "Argument TW[sec] must be a whole number of seconds from 1 to 9223372036854: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run = RunStager(dir, c.args);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 8);
    EXPECT_EQ(run.stderrText, c.stderrText);
  }
}

}  // namespace
