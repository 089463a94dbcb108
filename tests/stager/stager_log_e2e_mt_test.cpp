// End-to-end runs of the stager with the log options: --log-level warning silences the statistics
// lines, --log-format json turns the organizer's and shipper's lines into one object per line.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "stager_e2e.h"

namespace {

// The standard error of a full run (a feed of several ship passes to its end) with the given options.
std::string RunWith(const ScratchDir& dir, const std::string& spec, const std::string& name,
                    const std::vector<std::string>& options) {
  const std::string csv = WriteCsv(dir, name + "-feed.csv", MakeRecords(600, 5, kBucketMicros / 100));
  SinkProcess sink(dir, name + "-sink", spec, {"--exit-on-close"});
  const std::string recovery = dir.MakeSubdir(name);
  StagerPorts ports;
  auto stager = StartStager(dir, name, spec, recovery, sink.Port1(), sink.Port2(), ports, kWindowSeconds, "", options);
  EXPECT_TRUE(ExitedWith(RunFeeder(dir, spec, csv, ports), 0)) << ReadFileText(dir.File("feed.err"));
  EXPECT_TRUE(stager->Wait(kRunTimeoutSeconds));
  const std::string err = ReadFileText(dir.File(name + ".err"));
  EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << err;
  EXPECT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
  return err;
}

TEST_F(StagerEndToEnd, LogLevelWarningSilencesTheStatisticsLines) {
  const std::string info = RunWith(dir, spec, "info", {});
  const std::string warning = RunWith(dir, spec, "warning", {"--log-level", "warning"});
  for (const char* statistics :
       {"TShp: Ship done ", " TShp: Starting..\n", "TShp: Keys sent:\n", "TOrg: Advanced buckets from "}) {
    EXPECT_NE(info.find(statistics), std::string::npos) << info;
    EXPECT_EQ(warning.find(statistics), std::string::npos) << warning;
  }
  EXPECT_NE(warning.find(kReadyLine), std::string::npos) << warning;
}

TEST_F(StagerEndToEnd, LogFormatJsonWritesTheThreadsLinesAsObjects) {
  const std::string err = RunWith(dir, spec, "json", {"--log-format", "json"});
  static const std::regex kObject(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","level":"(error|warning|info|debug)",)re"
      R"re("thread":"(TMain|TOrg|TShp|TRcv|TQry|)","message":"([^"\\]|\\["\\]|\\u00[0-9a-f]{2})*"\})re");
  int objects = 0;
  size_t start = 0;
  for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = err.substr(start, end - start);
    if (line.empty() || line[0] != '{') continue;  // a line the program's main function writes itself
    EXPECT_TRUE(std::regex_match(line, kObject)) << line;
    ++objects;
  }
  EXPECT_GT(objects, 3) << err;
  EXPECT_NE(err.find(R"("level":"info","thread":"TShp","message":"TShp: Keys sent:"})"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("level":"info","thread":"TShp","message":"TShp: Ship done )"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("level":"info","thread":"TOrg","message":"TOrg: Advanced buckets from )"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("\nTShp: "), std::string::npos) << "no plain shipper line: " << err;
}

}  // namespace
