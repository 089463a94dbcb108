// End-to-end runs of the stager with the log options: --log-level warning silences the statistics
// lines, --log-format json turns the organizer's and shipper's lines into one object per line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_log_line.h"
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

// One object of the JSON form with a known level and thread tag and a well-escaped message.
bool IsJsonLogLine(const std::string& line) {
  const std::string rest = AfterJsonTimeField(line);
  static constexpr char kMessage[] = "\",\"message\":\"";
  const size_t messageAt = rest.find(kMessage);
  if (messageAt == std::string::npos) return false;
  const size_t textAt = messageAt + sizeof kMessage - 1;
  if (rest.size() < textAt + 2 || rest.compare(rest.size() - 2, 2, "\"}") != 0) return false;
  bool known = false;
  for (const char* level : {"error", "warning", "info", "debug"}) {
    for (const char* thread : {"TMain", "TOrg", "TShp", "TRcv", "TQry", ""}) {
      known =
          known || rest.compare(0, messageAt, std::string("\"level\":\"") + level + "\",\"thread\":\"" + thread) == 0;
    }
  }
  return known && IsEscapedJsonText(rest.substr(textAt, rest.size() - 2 - textAt));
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
  int objects = 0;
  size_t start = 0;
  for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = err.substr(start, end - start);
    if (line.empty() || line[0] != '{') continue;  // a line the program's main function writes itself
    EXPECT_TRUE(IsJsonLogLine(line)) << line;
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
