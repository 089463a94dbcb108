// stager-run's configuration: a file of "key = value" lines and the same keys as options. Every refusal
// is a usage error (status 8) whose message names the file and the line, or the missing key, and no
// stager is started for a refused configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"
#include "tools_fixture.h"

namespace {

// A complete configuration; each case below breaks one line of it.
const std::vector<std::string> kGoodLines = {
    "# a comment line",
    "spec = examples/ticks.spec",
    "data-dir = data   # a comment after the value",
    "ship-host = 127.0.0.1",
    "ship-port1 = 7001",
    "ship-port2 = 7002",
    "data-port1 = 7101",
    "data-port2 = 7102",
    "query-port1 = 7201",
    "query-port2 = 7202",
    "window = 4",
};

// The test works on a fresh copy of kGoodLines for each row, so a row's message comes from its one
// change alone.
struct BadConfig {
  int line;             // 1-based line of kGoodLines to replace, or 0 to append
  // A dropped line stays in the file as an empty one, so the lines after it keep their numbers.
  std::string text;     // the replacement ("" drops the line)
  std::string message;  // what standard error must hold (FILE stands for the file's path)
};

// The last line gets its newline too, so a caller can append more lines straight to the result.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Changes the first match only, and returns the text as it was when there is none.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(RunConfig, BadFileIsRefusedNamingFileAndLine) {
  // A fault within a line is reported with that line's number. A missing key has no line to point
  // at, so those messages carry the file alone, whether the key's line was emptied or turned into
  // a comment.
  const std::vector<BadConfig> cases = {
      {0, "colour = blue", "FILE:12: unknown key \"colour\""},
      {5, "ship-port1 = 70000", "FILE:5: ship-port1 needs a whole number from 1 to 65535, not \"70000\""},
      {11, "window = four", "FILE:11: window needs a whole number"},
      {0, "restart = maybe", "FILE:12: restart needs yes or no, not \"maybe\""},
      {0, "serve = always", "FILE:12: serve needs yes or no, not \"always\""},
      {0, "max-backlog = 64X",
       "FILE:12: max-backlog needs a size in bytes, or with K, M or G, at most 4294967296G, not "
       "\"64X\""},
      {0, "max-backlog = 0", "FILE:12: max-backlog needs a size in bytes"},
      {0, "max-backlog = 4294967297G",
       "FILE:12: max-backlog needs a size in bytes, or with K, M or G, at most "
       "4294967296G, not \"4294967297G\""},
      {0, "backoff-initial = 0", "FILE:12: backoff-initial needs a number of seconds above 0"},
      {0, "spec = other.spec", "FILE:12: key \"spec\" is given twice"},
      {0, "just words", "FILE:12: expected \"key = value\""},
      {4, "", "FILE: missing key \"ship-host\""},
      {7, "# data-port1 = 7101", "FILE: missing key \"data-port1\""},
  };
  ScratchDir dir;
  for (const BadConfig& bad : cases) {
    std::vector<std::string> lines = kGoodLines;
    if (bad.line == 0) {
      lines.push_back(bad.text);
    } else {
      lines[static_cast<size_t>(bad.line - 1)] = bad.text;
    }
    const std::string path = dir.WriteFile("stager-run.conf", Join(lines));
    // The scratch path is known only at run time, so the table holds FILE and the real path goes
    // in here.
    const std::string message = Replace(bad.message, "FILE", path);
    SCOPED_TRACE(message);
    ChildProcess run(BuiltProgram("stager-run"), {"--config", path}, dir.File("out"), dir.File("err"));
    // The exit status and the complete standard error are there only once the process has ended.
    ASSERT_TRUE(run.Wait(kToolTimeoutSeconds));
    const std::string err = ReadFileText(dir.File("err"));
    EXPECT_EQ(run.Status(), ExitedWith(8)) << err;
    EXPECT_NE(err.find("stager-run: " + message), std::string::npos) << err;
    // stager-run writes a line with "started" for each stager it starts, so the word must not
    // appear after a refusal.
    EXPECT_EQ(err.find("started"), std::string::npos) << err;
  }
}

TEST(RunConfig, CommandLineRefusals) {
  ScratchDir dir;
  // This file is complete and valid, so the refusals of the rows that use it come from their other
  // arguments.
  const std::string config = dir.WriteFile("stager-run.conf", Join(kGoodLines));
  // Without a file, a missing key is named as its option, --data-dir. The last row has acceptable
  // settings and fails only when the stager is to be run, hence status 1 and not 8.
  ExpectToolRuns("stager-run", dir,
                 {
                     {{"--help"}, 0, ""},
                     {{"-h"}, 0, ""},
                     {{"--config", dir.File("absent.conf")}, 8, "cannot read the configuration file"},
                     {{"--config", config, "--colour", "blue"}, 8, "unknown option --colour"},
                     {{"--config", config, "--window=0"}, 8, "option --window needs a whole number from 1"},
                     {{"--config", config, "--backoff-initial", "5", "--backoff-limit", "2"},
                      8,
                      "backoff-initial (5 s) is above backoff-limit (2 s)"},
                     {{"--config", config, "stray"}, 8, "unexpected argument \"stray\""},
                     {{"--spec", "x.spec"}, 8, "missing --data-dir"},
                     {{"--config", config, "--data-dir", dir.File("data"), "--stager", dir.File("no-such-stager")},
                      1,
                      "cannot run the stager"},
                 });
}

// The stager's command line as stager-run makes it from the keys: a stand-in stager writes its
// arguments to a file and ends with a usage error, which stager-run never restarts.
TEST(RunConfig, FeederKeysBecomeTheStagersOptions) {
  struct Case {
    // Appended to kGoodLines, which sets none of these three keys.
    std::string lines;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // A key set to no gives the same command line as a key left out: no option at all. A size is
  // handed on as written, 512M and not a count of bytes.
  const std::vector<Case> cases = {
      {"", {}, {"--serve", "--feed-acks", "--max-backlog"}},
      {"serve = yes\nfeed-acks = yes\nmax-backlog = 512M\n", {"--serve", "--feed-acks", "--max-backlog 512M"}, {}},
      {"serve = no\nfeed-acks = no\nmax-backlog = 4096\n", {"--max-backlog 4096"}, {"--serve", "--feed-acks"}},
  };
  ScratchDir dir;
  // The quoted spaces around $* put a space before the first argument and after the last, so the
  // searches below can match an option at either end.
  const std::string stager =
      dir.WriteFile("stager.sh", "#!/bin/sh\necho \" $* \" > " + dir.File("args") + "\nexit 8\n");
  // The script is run as a program, so it needs execute permission.
  ASSERT_EQ(chmod(stager.c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // Removes the arguments written in the round before, so that they cannot be taken for this
    // round's. In the first round there is no file yet, and the failure is ignored.
    unlink(dir.File("args").c_str());
    const std::string path = dir.WriteFile("stager-run.conf", Join(kGoodLines) + c.lines);
    // The --data-dir option takes the place of the relative "data" in kGoodLines, which keeps the
    // run inside the scratch directory.
    ChildProcess run(BuiltProgram("stager-run"), {"--config", path, "--data-dir", dir.File("data"), "--stager", stager},
                     dir.File("out"), dir.File("err"));
    ASSERT_TRUE(run.Wait(kToolTimeoutSeconds));
    // The 8 is the script's own exit status, passed on by stager-run.
    EXPECT_EQ(run.Status(), ExitedWith(8)) << ReadFileText(dir.File("err"));
    const std::string args = ReadFileText(dir.File("args"));
    // The spaces make this a match of whole arguments: " --max-backlog 4096 " also proves that the
    // value directly follows its option and ends there.
    for (const std::string& option : c.present) EXPECT_NE(args.find(" " + option + " "), std::string::npos) << args;
    for (const std::string& option : c.absent) EXPECT_EQ(args.find(" " + option + " "), std::string::npos) << args;
  }
}

}  // namespace
