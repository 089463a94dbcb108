// The example alert rules: promtool accepts them, their unit tests pass, every alert has tests, and
// those tests fail when a rule is broken in any of the ways a table of faults lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "promtool_run.h"
#include "scratch_dir.h"

namespace {

// The names of the alerts of a rule file, in file order.
std::vector<std::string> AlertNames(const std::string& rules) {
  std::vector<std::string> names;
  const std::string key = "- alert: ";
  for (size_t at = rules.find(key); at != std::string::npos; at = rules.find(key, at + 1)) {
    const size_t start = at + key.size();
    names.push_back(rules.substr(start, rules.find('\n', start) - start));
  }
  return names;
}

// Copies the rules (with one fragment replaced when from is not empty) and their tests into dir, as the
// test file names them; returns the path of the test file.
std::string CopyExample(const ScratchDir& dir, const std::string& from, const std::string& to) {
  std::string rules = ReadFileText(AlertRulesPath());
  if (!from.empty()) rules.replace(rules.find(from), from.size(), to);
  dir.WriteFile("stager-alerts.yml", rules);
  return dir.WriteFile("stager-alerts.test.yml", ReadFileText(AlertTestsPath()));
}

TEST(AlertRules, PromtoolChecksThem) {
  ScratchDir dir;
  const PromtoolResult check = RunPromtool(dir, {"check", "rules", AlertRulesPath()});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("SUCCESS: " + std::to_string(AlertNames(ReadFileText(AlertRulesPath())).size()) +
                              " rules found"),
            std::string::npos)
      << check.output;
}

TEST(AlertRules, TheirUnitTestsPass) {
  ScratchDir dir;
  const PromtoolResult test = RunPromtool(dir, {"test", "rules", AlertTestsPath()});
  EXPECT_EQ(test.status, 0) << test.output;
  EXPECT_NE(test.output.find("SUCCESS"), std::string::npos) << test.output;
}

TEST(AlertRules, EveryAlertHasUnitTests) {
  const std::string tests = ReadFileText(AlertTestsPath());
  const std::vector<std::string> names = AlertNames(ReadFileText(AlertRulesPath()));
  EXPECT_GE(names.size(), 7u);
  for (const std::string& name : names) {
    EXPECT_NE(tests.find("alertname: " + name + "\n"), std::string::npos) << name << " has no unit test";
  }
}

// A fault in a rule and what the unit tests see of it.
struct RuleFault {
  const char* from;  // occurs exactly once in the rule file
  const char* to;
  const char* effect;
};

const RuleFault kRuleFaults[] = {
    {"expr: up{job=\"stager\"} == 0", "expr: up == 0", "another job's target is down"},
    {"expr: up{job=\"stager\"} == 0\n        for: 1m", "expr: up{job=\"stager\"} == 0\n        for: 3m",
     "fires too late"},
    {"last_over_time(stager_ship_link_up{job=\"stager\"}[5m])", "stager_ship_link_up{job=\"stager\"}",
     "misses a stager that stopped"},
    {"[5m]) == 0\n        for: 1m", "[5m]) == 0\n        for: 0m", "fires for a stager restarted at once"},
    {"irate(stager_records_received_total", "rate(stager_records_received_total", "fires a scrape late"},
    {"stager_feeders_connected{job=\"stager\"} > 0", "stager_feeders_connected{job=\"stager\"} >= 0",
     "fires without a feeder"},
    {"> 0.8 * (", "> 0.75 * (", "fires at 78% of the limit"},
    {"(stager_backlog_limit_bytes{job=\"stager\"} > 0)", "stager_backlog_limit_bytes{job=\"stager\"}",
     "fires without a limit"},
    {"humanize1024", "humanize", "writes the backlog in decimal units"},
    {"stager_backlog_paused{job=\"stager\"} == 1\n        for: 2m",
     "stager_backlog_paused{job=\"stager\"} == 1\n        for: 5m", "fires too late"},
    {"          > 1\n", "          > 0.9\n", "fires at a 99th percentile of 0.99 s"},
    {"histogram_quantile(0.99,", "histogram_quantile(0.5,", "misses the slow tail"},
    {"stager_replaying{job=\"stager\"} == 1\n        for: 15m",
     "stager_replaying{job=\"stager\"} == 1\n        for: 10m", "fires for a replay of ten minutes"},
};

TEST(AlertRules, UnitTestsFailForEachBrokenRule) {
  const std::string rules = ReadFileText(AlertRulesPath());
  {
    ScratchDir dir;
    const PromtoolResult unchanged = RunPromtool(dir, {"test", "rules", CopyExample(dir, "", "")});
    ASSERT_EQ(unchanged.status, 0) << unchanged.output;
  }
  for (const RuleFault& fault : kRuleFaults) {
    const size_t first = rules.find(fault.from);
    ASSERT_NE(first, std::string::npos) << fault.from;
    ASSERT_EQ(rules.find(fault.from, first + 1), std::string::npos) << fault.from << " occurs twice";
    ScratchDir dir;
    const PromtoolResult broken = RunPromtool(dir, {"test", "rules", CopyExample(dir, fault.from, fault.to)});
    EXPECT_EQ(broken.status, 1) << "the unit tests pass when a rule " << fault.effect << ": " << fault.from << " -> "
                                << fault.to << "\n"
                                << broken.output;
    EXPECT_NE(broken.output.find("FAILED"), std::string::npos) << broken.output;
  }
}

}  // namespace
