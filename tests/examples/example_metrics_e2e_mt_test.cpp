// The example alert rules and dashboard against a live stager on loopback, started with --metrics and
// the feeder service's options: every metric name they query (besides the series Prometheus makes
// itself) is a series the stager's /metrics exposes, and a real Prometheus server that scrapes the
// stager evaluates every rule without an error and finds nothing to alert on.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "example_queries.h"
#include "http_peers.h"
#include "json_value.h"
#include "promql_selectors.h"
#include "promtool_run.h"
#include "scratch_dir.h"
#include "stager_run.h"
#include "wait_clock.h"

namespace {

constexpr int kWindowSeconds = 4;
constexpr int kRunTimeoutSeconds = 300;
constexpr long kLookMillis = 20;
// Series that Prometheus records for each target itself; no exporter exposes them.
const std::set<std::string> kPrometheusSeries = {"up"};
// The feeder service's options, under which every family of the stager appears.
const std::vector<std::string> kServeOptions = {"--serve", "--feed-acks", "--max-backlog", "64M"};

// The names of the sample lines of an exposition text.
std::set<std::string> ExposedSeries(const std::string& exposition) {
  std::set<std::string> names;
  size_t start = 0;
  while (start < exposition.size()) {
    size_t end = exposition.find('\n', start);
    if (end == std::string::npos) end = exposition.size();
    const std::string line = exposition.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

// The text with every byte but the unreserved ones percent-encoded, for a URL's query.
std::string UrlEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// A Prometheus query API answer, read; its "data" member, or null when the status is not success.
const JsonValue* AnswerData(const JsonParse& answer) {
  if (!answer.ok || answer.value.StringMember("status") != "success") return nullptr;
  return answer.value.Member("data");
}

class ExampleMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(SystemProgram("curl"), "") << "curl is needed; scripts/install-deps installs it";
    MeteredStager started;
    const bool ready = StartMeteredStager(dir, SpecPath(), ports, metricsPort, kWindowSeconds, kServeOptions,
                                          kRunTimeoutSeconds, started);
    sink = std::move(started.sink);
    stager = std::move(started.stager);
    ASSERT_TRUE(ready) << ReadFileText(dir.File("stager.err"));
  }

  // Stops the stager by its pid; it shuts down in order and exits 0.
  void TearDown() override {
    if (stager == nullptr) return;
    stager->Kill(SIGTERM);
    EXPECT_TRUE(stager->Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << ReadFileText(dir.File("stager.err"));
  }

  ScratchDir dir;
  StagerPorts ports;
  PortLease metricsLease;
  int metricsPort = metricsLease.Port();
  std::unique_ptr<SinkProcess> sink;
  std::unique_ptr<ChildProcess> stager;
};

TEST_F(ExampleMetrics, EveryQueriedNameIsASeriesTheStagerExposes) {
  const HttpReply scrape = CurlGet(dir, metricsPort, "/metrics");
  ASSERT_EQ(scrape.status, 200);
  const std::set<std::string> exposed = ExposedSeries(scrape.body);

  const JsonParse dashboard = ParseJson(ReadFileText(DashboardPath()));
  ASSERT_TRUE(dashboard.ok) << DashboardPath() << " at offset " << dashboard.errorOffset << ": " << dashboard.error;
  std::vector<ExampleQuery> queries = RuleExpressions(ReadFileText(AlertRulesPath()));
  const size_t ruleQueries = queries.size();
  EXPECT_GE(ruleQueries, 7u);
  for (const ExampleQuery& q : DashboardQueries(dashboard.value)) queries.push_back(q);
  EXPECT_GE(queries.size() - ruleQueries, 20u);

  std::set<std::string> checked;
  for (const ExampleQuery& query : queries) {
    const SelectorScan scan = ScanSelectors(query.expression);
    ASSERT_TRUE(scan.ok) << query.where << ": " << scan.error << "\n" << query.expression;
    EXPECT_FALSE(scan.selectors.empty()) << query.where << " names no metric:\n" << query.expression;
    for (const SeriesSelector& s : scan.selectors) {
      if (kPrometheusSeries.count(s.name) != 0) continue;
      checked.insert(s.name);
      EXPECT_EQ(exposed.count(s.name), 1u)
          << query.where << " queries " << s.name << ", which the stager does not expose";
    }
  }
  // The rules and the dashboard cover the feeder service's families and the ship acknowledgements.
  for (const char* family : {"stager_feeders_connected", "stager_feeders_accepted_total", "stager_feed_acks_sent_total",
                             "stager_backlog_bytes", "stager_backlog_limit_bytes", "stager_backlog_paused",
                             "stager_ship_link_up", "stager_replaying", "stager_ship_ack_latency_seconds_bucket"}) {
    EXPECT_EQ(checked.count(family), 1u) << family << " is queried nowhere";
  }
}

TEST_F(ExampleMetrics, PrometheusEvaluatesEveryRuleAndFindsNothingToAlertOn) {
  const std::string prometheus = SystemProgram("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "the prometheus package is not installed";
  PortLease prometheusLease;
  const int prometheusPort = prometheusLease.Port();
  const std::string rules = dir.WriteFile("stager-alerts.yml", ReadFileText(AlertRulesPath()));
  const std::string config =
      dir.WriteFile("prometheus.yml",
                    "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                    "rule_files:\n  - " +
                        rules +
                        "\nscrape_configs:\n  - job_name: stager\n    static_configs:\n      - targets: "
                        "['127.0.0.1:" +
                        std::to_string(metricsPort) + "']\n");
  ChildProcess server(prometheus,
                      {"--config.file=" + config, "--storage.tsdb.path=" + dir.MakeSubdir("tsdb"),
                       "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                      dir.File("prometheus.out"), dir.File("prometheus.err"));
  const auto query = [&](const std::string& expression) {
    return ParseJson(CurlGet(dir, prometheusPort, "/api/v1/query?query=" + UrlEncoded(expression)).body);
  };

  // Two scrapes of the stager, so that every range in the rules holds two samples; then every rule has
  // been evaluated at least once.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const JsonParse answer = query("count_over_time(up{job=\"stager\"}[1m]) >= 2");
        const JsonValue* data = AnswerData(answer);
        return data != nullptr && !data->Member("result")->items.empty();
      },
      kRunTimeoutSeconds, kLookMillis))
      << ReadFileText(dir.File("prometheus.err"));
  const std::vector<ExampleQuery> expressions = RuleExpressions(ReadFileText(rules));
  JsonParse answer{false, JsonValue{}, 0, ""};
  const JsonValue* ruleList = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        answer = ParseJson(CurlGet(dir, prometheusPort, "/api/v1/rules").body);
        const JsonValue* data = AnswerData(answer);
        if (data == nullptr || data->Member("groups")->items.size() != 1) return false;
        ruleList = data->Member("groups")->items[0].Member("rules");
        if (ruleList->items.size() != expressions.size()) return false;
        for (const JsonValue& rule : ruleList->items) {
          if (rule.StringMember("health") == "unknown") return false;
        }
        return true;
      },
      kRunTimeoutSeconds, kLookMillis))
      << ReadFileText(dir.File("prometheus.err"));
  for (const JsonValue& rule : ruleList->items) {
    EXPECT_EQ(rule.StringMember("health"), "ok") << rule.StringMember("name") << ": " << rule.StringMember("lastError");
    EXPECT_EQ(rule.StringMember("state"), "inactive") << rule.StringMember("name");
  }

  // Each expression, evaluated now on the scraped series, is valid and selects no healthy stager.
  for (const ExampleQuery& expression : expressions) {
    const JsonParse result = query(expression.expression);
    const JsonValue* data = AnswerData(result);
    ASSERT_NE(data, nullptr) << expression.where << ": " << result.value.StringMember("error");
    EXPECT_TRUE(data->Member("result")->items.empty()) << expression.where << " holds for a healthy stager";
  }
  server.Kill(SIGTERM);
  EXPECT_TRUE(server.Wait(kRunTimeoutSeconds));
}

}  // namespace
