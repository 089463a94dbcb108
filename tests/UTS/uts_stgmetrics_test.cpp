// The metrics registry's exposition: figures land in the samples they are named for (derived gauges
// included), the histogram is cumulative, and a real parser of the format (promtool) accepts the text.
#include "uts_stgmetrics.h"

#include <gtest/gtest.h>

#include <string>

#include "http_peers.h"
#include "scratch_dir.h"

namespace {

// Figures are set directly on a fresh registry, which Write then renders into a sutl_Exposition
// whose text is checked. Two tests look up single samples by their full series name, labels
// included, and the last hands the whole text to promtool. No stager runs, so every expected value
// follows from the few calls at the top of its test.
TEST(StgMetrics, FiguresAppearUnderTheirNames) {
  suts_StgMetrics m;
  m.feed.frames.Add(3);
  m.feed.bytes.Add(300);
  m.feed.recordsReceived.Add(10);
  m.feed.refused[kRefusedNegativeTime].Add(2);
  m.transfer.recordsQueued.Add(10);
  m.organizer.recordsTaken.Add(7);
  m.organizer.keys.Set(4);
  m.ship.records.Add(5);
  // Kept in nanoseconds but exposed in seconds: 1500000000 becomes 1.5.
  m.ship.lastPassNanos.Set(1500000000);
  m.log.openFileBytes.Set(4096);
  // The unconfirmed bytes are the open file's plus the backlog's: 4096 + 12288 = 16384.
  m.files.backlogBytes.Set(12288);
  m.files.files.Add(2);
  m.readyState.store(kStgReady);
  sutl_Exposition out;
  m.Write(out);
  const std::string& text = out.Text();
  struct Case {
    const char* series;
    double value;
  } cases[] = {
      {"stager_ready", 1},
      {"stager_feed_frames_total", 3},
      {"stager_feed_bytes_total", 300},
      {"stager_records_received_total", 10},
      {"stager_records_refused_total{reason=\"negative_time\"}", 2},
      {"stager_records_refused_total{reason=\"malformed_string\"}", 0},
      {"stager_transfer_queue_records", 3},  // queued - taken
      {"stager_staged_records", 2},          // taken - shipped
      {"stager_keys", 4},
      {"stager_ship_last_pass_seconds", 1.5},
      {"stager_log_unconfirmed_bytes", 16384},
      {"stager_recovery_files", 2},
      {"stager_log_syncs_total{file=\"recovery\"}", 0},
  };
  for (const Case& c : cases) {
    // Exact comparison works because whole numbers and 1.5 have exact double forms.
    EXPECT_EQ(SampleValue(text, c.series), c.value) << c.series;
  }
  // The closing newline makes the match cover the whole type word.
  EXPECT_NE(text.find("# TYPE stager_records_received_total counter\n"), std::string::npos);
}

TEST(StgMetrics, QueryDurationsAreCountedInCumulativeBuckets) {
  suts_StgMetrics m;
  m.queries.duration.Observe(40000);       // 40 us: the first bucket (50 us)
  m.queries.duration.Observe(700000);      // 0.7 ms: the 1 ms bucket
  m.queries.duration.Observe(9000000000);  // 9 s: only +Inf
  sutl_Exposition out;
  m.Write(out);
  const std::string& text = out.Text();
  EXPECT_EQ(SampleValue(text, "stager_query_duration_seconds_bucket{le=\"5e-05\"}"), 1);
  // No observation lies between 50 us and 0.5 ms, so the count stays at 1; it rises to 2 at 1 ms
  // and to 3 only at +Inf, which must equal the total count.
  EXPECT_EQ(SampleValue(text, "stager_query_duration_seconds_bucket{le=\"0.0005\"}"), 1);
  EXPECT_EQ(SampleValue(text, "stager_query_duration_seconds_bucket{le=\"0.001\"}"), 2);
  EXPECT_EQ(SampleValue(text, "stager_query_duration_seconds_bucket{le=\"2.5\"}"), 2);
  EXPECT_EQ(SampleValue(text, "stager_query_duration_seconds_bucket{le=\"+Inf\"}"), 3);
  EXPECT_EQ(SampleValue(text, "stager_query_duration_seconds_count"), 3);
  // The sum is 40000 + 700000 + 9000000000 = 9000740000 ns. As 9.00074 has no exact double form,
  // the comparison allows a few units of rounding.
  EXPECT_DOUBLE_EQ(SampleValue(text, "stager_query_duration_seconds_sum"), 9.00074);
}

TEST(StgMetrics, PromtoolAcceptsTheExposition) {
  // A missing promtool fails the test rather than skipping it, and the ASSERT stops before the
  // tool would be run.
  ASSERT_NE(SystemProgram("promtool"), "") << "promtool (Debian package prometheus) is needed; "
                                              "scripts/install-deps installs it";
  suts_StgMetrics m;
  m.feed.recordsReceived.Add(1);
  m.queries.duration.Observe(123456);
  sutl_Exposition out;
  m.Write(out);
  ScratchDir dir;
  std::string output;
  EXPECT_EQ(PromtoolCheckMetrics(dir, out.Text(), output), 0) << output;
  // A zero exit status is not enough: the tool must also print nothing.
  EXPECT_EQ(output, "");
}

}  // namespace
