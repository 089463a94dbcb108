// The command line's NATS options: a whole set becomes the intake's parameters, and every set the
// intake cannot run with is refused with status 8 and one line naming what is wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch_dir.h"
#include "stderr_capture.h"
#include "stg_cmdline.h"

namespace {

// Feeds suts_StgParseCommandLine a set of NATS options followed by ten valid positional arguments
// and checks what comes of them. Parse returns the status, the NATS parameters and the captured
// stderr text in a Parsed, so a test looks at one value and needs no stager process. A complete
// set has to arrive in the parameters as typed; an incomplete or malformed one has to end in the
// usage status with its cause named. As the parser also sets log settings for the whole process,
// Parse puts the defaults back before it returns.
struct Parsed {
  int status;
  suts_StgNatsParams nats;
  std::string stderrText;
};

// The options, then a valid positional call.
Parsed Parse(const ScratchDir& dir, std::vector<std::string> options) {
  const std::string spec = dir.WriteFile("spec", "trades string64 id int64 qty\n");
  std::vector<std::string> args = {"stager"};
  args.insert(args.end(), options.begin(), options.end());
  // The options have to stand before these ten words, because option reading ends at the first
  // positional argument.
  args.insert(args.end(), {spec, "/rec", "shiphost", "7001", "7002", "7003", "7004", "2", "7005", "7006"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  suts_tsspec parsedSpec{};
  suts_StgStartupParams params{};
  StderrCapture capture;
  Parsed out{};
  // The closing null entry is part of the array but not of the count, as with the argv of main.
  out.status = suts_StgParseCommandLine(static_cast<int>(argv.size()) - 1, argv.data(), parsedSpec, params);
  out.stderrText = capture.Take();
  out.nats = params.nats;
  parsedSpec.Clear();
  sutl_SetLogLevel(sutl_LogLevel::kInfo);
  sutl_SetLogFormat(sutl_LogFormat::kPlain);
  return out;
}

TEST(NatsCommandLine, AWholeSetBecomesTheIntakesParameters) {
  ScratchDir dir;
  const Parsed parsed = Parse(dir, {"--nats", "nats://a:4222,nats://b:4222", "--stream", "ticks-1", "--partitions", "8",
                                    "--own", "7,0,3", "--standby", "--stager-id", "east-1"});
  ASSERT_EQ(parsed.status, kCommandLineStartUp) << parsed.stderrText;
  EXPECT_TRUE(parsed.nats.enabled);
  EXPECT_EQ(parsed.nats.connection.urls, "nats://a:4222,nats://b:4222");
  EXPECT_EQ(parsed.nats.stream, "ticks-1");
  EXPECT_EQ(parsed.nats.partitions, 8);
  // The list keeps the order it was typed in: 7,0,3 is not sorted.
  EXPECT_EQ(parsed.nats.own, (std::vector<int>{7, 0, 3}));
  EXPECT_TRUE(parsed.nats.standby);
  EXPECT_EQ(parsed.nats.stagerId, "east-1");
  // Without any NATS option the intake stays off.
  EXPECT_FALSE(Parse(dir, {}).nats.enabled);
}

// Partition numbers start at 0, so with --partitions 4 the list may name 0 to 3, and 4 is the
// first one refused. The rows with a single malformed option leave out --nats as well, yet the
// complaint expected is the one about the value.
TEST(NatsCommandLine, SetsTheIntakeCannotRunWithAreRefused) {
  ScratchDir dir;
  const std::vector<std::string> base = {"--nats", "nats://a:4222", "--stream", "S", "--partitions", "4"};
  struct Case {
    std::vector<std::string> options;
    std::string says;
  } cases[] = {
      {{"--stream", "S", "--partitions", "4", "--own", "0"}, "--nats URLS is missing"},
      {{"--nats", "nats://a:4222", "--own", "0"}, "--nats needs --stream NAME and --partitions P"},
      {base, "--nats needs --own LIST, --standby or both"},
      {{"--nats", "nats://a:4222", "--stream", "S", "--partitions", "4", "--own", "4"},
       "--own names partition 4, but --partitions is 4"},
      {{"--own", "1,1"}, "Option --own needs partition numbers separated by commas, each once: 1,1"},
      {{"--own", "1,"}, "Option --own needs partition numbers separated by commas, each once: 1,"},
      {{"--stream", "a.b"}, "Option --stream needs a stream name of letters, digits, '-' and '_': a.b"},
      {{"--partitions", "0"}, "Option --partitions needs a whole number from 1 to 4096: 0"},
      {{"--partitions", "4097"}, "Option --partitions needs a whole number from 1 to 4096: 4097"},
      {{"--stager-id", "a b"}, "Option --stager-id needs a name without spaces or control characters: a b"},
      {{"--nats", "nats://a:4222", "--stream", "S", "--partitions", "4", "--own", "0", "--nats-user", "u"},
       "--nats-user and a password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const Parsed parsed = Parse(dir, c.options);
    EXPECT_EQ(parsed.status, kUsageExitStatus);
    // A search, not an equality, so a row may give just the telling part of the line.
    EXPECT_NE(parsed.stderrText.find(c.says), std::string::npos) << parsed.stderrText;
  }
}

}  // namespace
