// End-to-end runs of the stager with --metrics on loopback: a real HTTP client (curl) scrapes it while
// a feed stays open, and the figures are checked against what was fed, what the ship host received and
// what a query returned; promtool checks the exposition; the sync count follows --sync-interval; and,
// where the prometheus package is installed, a real Prometheus server scrapes the stager and its query
// API returns the stager's counters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "fifo_writer.h"
#include "http_peers.h"
#include "readme_quotes.h"
#include "scratch_dir.h"
#include "stager_run.h"
#include "utl_socket.h"
#include "wait_clock.h"

namespace {

constexpr long kStartMicros = 1700000000000000L;  // on a bucket boundary
constexpr int kWindowSeconds = 4;                 // buckets of one second
constexpr long kBucketMicros = 1000000L;
constexpr int kKeys = 5;
constexpr int kRecords = 2000;
constexpr long kStepMicros = 5000;  // the records span ten buckets, so passes ship while the feed is open
constexpr int kRunTimeoutSeconds = 300;

std::string Records() {
  std::string csv;
  for (int i = 0; i < kRecords; ++i) {
    csv += "s" + std::to_string(i % kKeys) + "," + std::to_string(kStartMicros + i * kStepMicros) + "," +
           std::to_string(i) + "," + std::to_string(i) + ".5," + std::to_string(i % 7) + "\n";
  }
  return csv;
}

// Polls condition until it holds or timeoutSeconds pass, looking every 20 ms.
bool Eventually(const std::function<bool()>& condition, int timeoutSeconds) {
  return WaitUntil(condition, timeoutSeconds, 20);
}

// stager-feed reading its CSV from a pipe that this object writes: the feed stays open until Close.
class PipedFeed {
 public:
  PipedFeed(const ScratchDir& dir, const StagerPorts& ports) : input(dir.File("feed.fifo")) {
    EXPECT_TRUE(input.Made());
    feeder =
        std::make_unique<ChildProcess>(BuiltProgram("stager-feed"),
                                       std::vector<std::string>{SpecPath(), "127.0.0.1", std::to_string(ports.data1),
                                                                std::to_string(ports.data2), "--quiet"},
                                       dir.File("feed.out"), dir.File("feed.err"), input.Path());
    EXPECT_TRUE(input.Open(kRunTimeoutSeconds));
  }
  ~PipedFeed() { Close(); }
  void Write(const std::string& text) { ASSERT_TRUE(input.Write(text)); }
  // Ends the input; the feeder sends what is left, closes its connections and exits.
  int Close() {
    input.Close();
    if (!feeder->Exited()) feeder->Wait(kRunTimeoutSeconds);
    return feeder->Status();
  }

 private:
  FifoWriter input;
  std::unique_ptr<ChildProcess> feeder;
};

// Ship passes and records the sink reported on its standard error, one line per pass.
struct SinkTotals {
  long passes = 0;
  long records = 0;
};
SinkTotals SinkReported(const std::string& sinkStderr) {
  SinkTotals totals;
  for (const std::string& line : ReadLines(sinkStderr)) {
    long pass, keys, groups, records;
    if (sscanf(line.c_str(), "stager-sink: pass %ld: %ld keys announced, %ld key groups, %ld records", &pass, &keys,
               &groups, &records) == 4) {
      ++totals.passes;
      totals.records += records;
    }
  }
  return totals;
}

class StagerMetrics : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(SystemProgram("curl"), "") << "curl is needed; scripts/install-deps installs it"; }

  // Starts a sink and a stager with --bind, --metrics and the extra options; waits until it is ready.
  void Start(const std::vector<std::string>& extraOptions) {
    MeteredStager started;
    const bool ready =
        StartMeteredStager(dir, spec, ports, metricsPort, kWindowSeconds, extraOptions, kRunTimeoutSeconds, started);
    sink = std::move(started.sink);
    stager = std::move(started.stager);
    ASSERT_TRUE(ready) << ReadFileText(dir.File("stager.err"));
  }

  std::string Scrape() { return CurlGet(dir, metricsPort, "/metrics").body; }

  // Feeds every record and waits until the organizer has taken them all.
  void FeedAll(PipedFeed& feed) {
    feed.Write(Records());
    std::string text;
    ASSERT_TRUE(Eventually(
        [&] {
          text = Scrape();
          return SampleValue(text, "stager_records_received_total") == kRecords &&
                 SampleValue(text, "stager_transfer_queue_records") == 0;
        },
        kRunTimeoutSeconds))
        << text;
  }

  // Closes the feed; the stager ships everything and exits 0, the sink has every record.
  void Finish(PipedFeed& feed) {
    EXPECT_TRUE(ExitedWith(feed.Close(), 0)) << ReadFileText(dir.File("feed.err"));
    ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << ReadFileText(dir.File("stager.err"));
    ASSERT_TRUE(sink->Process().Wait(kRunTimeoutSeconds));
    EXPECT_EQ(ReadLines(sink->CsvPath()).size(), static_cast<size_t>(kRecords));
  }

  ScratchDir dir;
  std::string spec = SpecPath();
  StagerPorts ports;
  PortLease metricsLease;
  int metricsPort = metricsLease.Port();
  std::unique_ptr<SinkProcess> sink;
  std::unique_ptr<ChildProcess> stager;
};

TEST_F(StagerMetrics, ScrapedFiguresFollowTheRecordsFedShippedAndQueried) {
  Start({"--sync-interval", "0"});
  PipedFeed feed(dir, ports);
  FeedAll(feed);

  // No pass starts without new records, so the ship figures settle: they must match the sink's.
  std::string text;
  SinkTotals sinkTotals;
  ASSERT_TRUE(Eventually(
      [&] {
        text = Scrape();
        sinkTotals = SinkReported(sink->StderrPath());
        return sinkTotals.passes > 0 && SampleValue(text, "stager_ship_passes_total") == sinkTotals.passes &&
               SampleValue(text, "stager_shipped_records_total") == sinkTotals.records;
      },
      kRunTimeoutSeconds))
      << text << ReadFileText(sink->StderrPath());
  const double shipped = sinkTotals.records;
  EXPECT_GT(shipped, 0);
  EXPECT_LT(shipped, kRecords);  // the open buckets are not shipped yet
  EXPECT_EQ(SampleValue(text, "stager_staged_records"), kRecords - shipped);
  EXPECT_EQ(SampleValue(text, "stager_keys"), kKeys);
  EXPECT_EQ(SampleValue(text, "stager_current_bucket_index"),
            (kStartMicros + (kRecords - 1) * kStepMicros) / kBucketMicros);
  EXPECT_GE(SampleValue(text, "stager_feed_frames_total"), 1);
  EXPECT_GT(SampleValue(text, "stager_feed_bytes_total"), kRecords * 20.0);
  EXPECT_GT(SampleValue(text, "stager_shipped_bytes_total"), shipped * 20);
  EXPECT_EQ(SampleValue(text, "stager_ship_failures_total"), 0);
  EXPECT_EQ(SampleValue(text, "stager_records_refused_total{reason=\"negative_time\"}"), 0);
  EXPECT_EQ(SampleValue(text, "stager_records_replayed_total"), 0);
  EXPECT_GT(SampleValue(text, "stager_log_bytes_written_total"), kRecords * 20.0);
  EXPECT_GT(SampleValue(text, "stager_log_syncs_total{file=\"recovery\"}"), 0);
  EXPECT_GT(SampleValue(text, "stager_log_syncs_total{file=\"key\"}"), 0);
  EXPECT_GE(SampleValue(text, "stager_recovery_files"), 1);
  EXPECT_EQ(SampleValue(text, "stager_ready"), 1);
  EXPECT_EQ(SampleValue(text, "stager_queries_total"), 0);

  std::string output;
  EXPECT_EQ(PromtoolCheckMetrics(dir, text, output), 0) << output;
  EXPECT_EQ(output, "");

  // One query: its results are counted, and its duration lands in the histogram.
  ChildProcess query(BuiltProgram("stager-query"),
                     {spec, "127.0.0.1", std::to_string(ports.query1), std::to_string(ports.query2), "s1",
                      std::to_string(kStartMicros), std::to_string(kStartMicros + 20 * kBucketMicros)},
                     dir.File("query.out"), dir.File("query.err"));
  ASSERT_TRUE(query.Wait(kRunTimeoutSeconds));
  ASSERT_TRUE(ExitedWith(query.Status(), 0)) << ReadFileText(dir.File("query.err"));
  const size_t returned = ReadLines(dir.File("query.out")).size();
  EXPECT_GT(returned, 0u);
  ASSERT_TRUE(Eventually(
      [&] {
        text = Scrape();
        return SampleValue(text, "stager_queries_total") == 1;
      },
      kRunTimeoutSeconds));
  EXPECT_EQ(SampleValue(text, "stager_query_records_returned_total"), returned);
  EXPECT_EQ(SampleValue(text, "stager_query_duration_seconds_count"), 1);
  EXPECT_EQ(SampleValue(text, "stager_query_duration_seconds_bucket{le=\"+Inf\"}"), 1);

  Finish(feed);
}

TEST_F(StagerMetrics, WithoutSyncIntervalNothingIsSynced) {
  Start({});
  PipedFeed feed(dir, ports);
  FeedAll(feed);
  const std::string text = Scrape();
  EXPECT_GT(SampleValue(text, "stager_log_bytes_written_total"), 4096);
  EXPECT_EQ(SampleValue(text, "stager_log_syncs_total{file=\"recovery\"}"), 0);
  EXPECT_EQ(SampleValue(text, "stager_log_syncs_total{file=\"key\"}"), 0);
  Finish(feed);
}

TEST_F(StagerMetrics, TakenMetricsPortIsACannotStartBeforeAnyWrite) {
  const int taken = sutl_OpenListenSocket("127.0.0.1", static_cast<uint16_t>(metricsPort));
  ASSERT_GE(taken, 0);
  const std::string recovery = dir.MakeSubdir("recovery");
  ChildProcess run(BuiltProgram("stager"),
                   {"--metrics", "127.0.0.1:" + std::to_string(metricsPort), spec, recovery, "127.0.0.1", "1", "2",
                    std::to_string(ports.data1), std::to_string(ports.data2), "4", std::to_string(ports.query1),
                    std::to_string(ports.query2)},
                   dir.File("taken.out"), dir.File("taken.err"));
  ASSERT_TRUE(run.Wait(kRunTimeoutSeconds));
  close(taken);
  EXPECT_TRUE(ExitedWith(run.Status(), 1));
  EXPECT_NE(ReadFileText(dir.File("taken.err"))
                .find("TMain: Cannot start: metrics port " + std::to_string(metricsPort) + " at 127.0.0.1"),
            std::string::npos)
      << ReadFileText(dir.File("taken.err"));
  EXPECT_TRUE(ReadmeQuotes(LineHolding(ReadFileText(dir.File("taken.err")), "TMain: Cannot start: metrics port ")));
  EXPECT_TRUE(DirectoryNames(recovery).empty());
}

TEST_F(StagerMetrics, PrometheusServerScrapesTheStager) {
  const std::string prometheus = SystemProgram("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "the prometheus package is not installed";
  Start({});
  PipedFeed feed(dir, ports);
  FeedAll(feed);

  PortLease prometheusLease;
  const int prometheusPort = prometheusLease.Port();
  const std::string config =
      dir.WriteFile("prometheus.yml",
                    "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: stager\n    static_configs:\n      - targets: ['127.0.0.1:" +
                        std::to_string(metricsPort) + "']\n");
  ChildProcess server(prometheus,
                      {"--config.file=" + config, "--storage.tsdb.path=" + dir.MakeSubdir("tsdb"),
                       "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                      dir.File("prometheus.out"), dir.File("prometheus.err"));
  // The query API answers once the server has scraped the stager at least once after the feed.
  const std::string query = "/api/v1/query?query=stager_records_received_total";
  const std::string expected = "\"value\":[";
  std::string body;
  ASSERT_TRUE(Eventually(
      [&] {
        body = CurlGet(dir, prometheusPort, query).body;
        return body.find("\"job\":\"stager\"") != std::string::npos &&
               body.find(",\"" + std::to_string(kRecords) + "\"]") != std::string::npos;
      },
      kRunTimeoutSeconds))
      << body << ReadFileText(dir.File("prometheus.err"));
  body = CurlGet(dir, prometheusPort, "/api/v1/query?query=up").body;
  EXPECT_NE(body.find(",\"1\"]"), std::string::npos) << body;
  server.Kill(SIGTERM);
  EXPECT_TRUE(server.Wait(kRunTimeoutSeconds));

  Finish(feed);
}

}  // namespace
