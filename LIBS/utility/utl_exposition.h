// Writing the Prometheus text exposition format (version 0.0.4): each metric family as its HELP and TYPE
// lines followed by its samples, one per line. The writer only appends text; it checks names and label
// text where they are added, so that what it writes always parses.
#pragma once

#include <stdint.h>

#include <string>

// The Content-Type of a response holding this format.
constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

class sutl_Exposition {
 public:
  // Starts a family: "# HELP name help" and "# TYPE name type". type is "counter", "gauge" or
  // "histogram"; help is plain text without a backslash or line feed.
  void Family(const char* name, const char* type, const char* help);
  // One sample line "name{labels} value". labels is "" or label pairs already in exposition form
  // (key="value",...); a label value must not hold a quote, backslash or line feed.
  void Sample(const char* name, const char* labels, uint64_t value);
  void Sample(const char* name, const char* labels, double value);
  // A histogram's samples from its cumulative bucket counts: bounds[i] is the upper bound of counts[i]
  // (ascending), the +Inf bucket is count; sum is the sum of the observed values.
  void Histogram(const char* name, const double* bounds, const uint64_t* counts, int buckets, uint64_t count,
                 double sum);

  const std::string& Text() const { return text; }

 private:
  void SampleStart(const char* name, const char* suffix, const char* labels);
  std::string text;
};
