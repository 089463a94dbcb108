// The selector scan that the example checks rely on: each metric name of an expression is found, with
// its matchers, and nothing else in the language passes for one; a broken expression is refused.
#include "promql_selectors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The selectors of a scan as "name{matchers}" in order, separated by spaces.
std::string Written(const SelectorScan& scan) {
  std::string out;
  for (const SeriesSelector& s : scan.selectors) {
    if (!out.empty()) out += ' ';
    out += s.name;
    if (!s.matchers.empty()) out += "{" + s.matchers + "}";
  }
  return out;
}

struct ScanCase {
  const char* expression;
  const char* selectors;
};

const ScanCase kScanCases[] = {
    {"up{job=\"stager\"} == 0", "up{job=\"stager\"}"},
    {"stager_ready", "stager_ready"},
    // Functions, aggregations with a label list before or after their argument, ranges, variables.
    {"sum by (instance, le) (rate(a_bucket{job=\"$job\"}[$__rate_interval]))", "a_bucket{job=\"$job\"}"},
    {"sum(rate(x[5m])) without (pod)", "x"},
    {"count and on () sum", "count sum"},  // an aggregation's name alone is a metric's
    {"histogram_quantile(0.99, sum by (job, instance, le) (irate(h_bucket[2m])))", "h_bucket"},
    {"count_values(\"rate\", m) + topk(3, n) / ignoring (a) group_left (b) o", "m n o"},
    // Vector matching, comparisons, arithmetic with numbers in every notation.
    {"x and on (job, instance) y > 0", "x y"},
    {"a > 0.8 * (b > 0)", "a b"},
    {"-m * 1e-3 + .5 - 0x1F / inf", "m"},
    {"a:recorded:rate5m offset 5m unless bool_flag", "a:recorded:rate5m bool_flag"},
    {"rate(x[5m:30s] @ 1609746000)", "x"},
    // Strings and comments may hold anything that looks like a name or a bracket.
    {"x{l=\"}{[rate(y)\", m='it''s', n=~`a|b`}", "x{l=\"}{[rate(y)\", m='it''s', n=~`a|b`}"},
    {"label_replace(v, \"dst\", \"$1\", \"src\", \"(.*)\") # and a comment_name\n+ w", "v w"},
    // A selector by __name__ only names no metric the scan can check.
    {"{__name__=\"x\"}", ""},
    // The dashboard's variable function: what follows its first argument is a label.
    {"label_values(stager_ready{job=\"$job\"}, instance)", "stager_ready{job=\"$job\"}"},
    {"label_values(job)", ""},
    {"label_values(stager_ready, instance) or label_values(stager_keys, job)", "stager_ready stager_keys"},
    {"${job} + x", "x"},
};

TEST(PromqlSelectors, FindsEveryMetricNameAndNothingElse) {
  for (const ScanCase& c : kScanCases) {
    const SelectorScan scan = ScanSelectors(c.expression);
    EXPECT_TRUE(scan.ok) << c.expression << ": " << scan.error;
    EXPECT_EQ(Written(scan), c.selectors) << c.expression;
  }
}

TEST(PromqlSelectors, RefusesWhatIsNotClosedOrClosedTwice) {
  const char* const kBroken[] = {
      "rate(x[5m]", "rate(x[5m]))", "x{job=\"stager\"", "x{job=\"stager}", "rate(x[5m)", "x}", "x]", "'open",
  };
  for (const char* expression : kBroken) {
    const SelectorScan scan = ScanSelectors(expression);
    EXPECT_FALSE(scan.ok) << expression;
    EXPECT_FALSE(scan.error.empty()) << expression;
    EXPECT_TRUE(scan.selectors.empty()) << expression;
  }
}

}  // namespace
