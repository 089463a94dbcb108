// The text exposition writer. Numbers are written so that a parser reads them back exactly: counts as
// decimal integers, other values in the shortest of 15 or 17 significant digits that reads back
// exactly, infinities as +Inf and -Inf.
#include "utl_exposition.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utl_assert.h"

namespace {

// A metric or label name: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool IsMetricName(const char* name) {
  if (name[0] == '\0' || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char* c = name; *c != '\0'; ++c) {
    bool ok =
        (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_' || *c == ':';
    if (!ok) return false;
  }
  return true;
}

void AppendDouble(std::string& text, double value) {
  if (isinf(value)) {
    text += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (isnan(value)) {
    text += "NaN";
    return;
  }
  // The shorter form when it reads back as the same double (0.1, not 0.10000000000000001).
  char number[32];
  snprintf(number, sizeof number, "%.15g", value);
  if (strtod(number, nullptr) != value) snprintf(number, sizeof number, "%.17g", value);
  text += number;
}

}  // namespace

void sutl_Exposition::Family(const char* name, const char* type, const char* help) {
  SUTL_ASSERT(IsMetricName(name), "ERROR, bad metric name\n");
  SUTL_ASSERT(strpbrk(help, "\\\n") == nullptr, "ERROR, metric help holds a backslash or line feed\n");
  text += "# HELP ";
  text += name;
  text += ' ';
  text += help;
  text += "\n# TYPE ";
  text += name;
  text += ' ';
  text += type;
  text += '\n';
}

void sutl_Exposition::SampleStart(const char* name, const char* suffix, const char* labels) {
  SUTL_ASSERT(strpbrk(labels, "\\\n") == nullptr, "ERROR, metric labels hold a backslash or line feed\n");
  text += name;
  text += suffix;
  if (labels[0] != '\0') {
    text += '{';
    text += labels;
    text += '}';
  }
  text += ' ';
}

void sutl_Exposition::Sample(const char* name, const char* labels, uint64_t value) {
  SampleStart(name, "", labels);
  text += std::to_string(value);
  text += '\n';
}

void sutl_Exposition::Sample(const char* name, const char* labels, double value) {
  SampleStart(name, "", labels);
  AppendDouble(text, value);
  text += '\n';
}

void sutl_Exposition::Histogram(const char* name, const double* bounds, const uint64_t* counts, int buckets,
                                uint64_t count, double sum) {
  std::string label;
  for (int i = 0; i < buckets; ++i) {
    label = "le=\"";
    AppendDouble(label, bounds[i]);
    label += '"';
    SampleStart(name, "_bucket", label.c_str());
    text += std::to_string(counts[i]);
    text += '\n';
  }
  SampleStart(name, "_bucket", "le=\"+Inf\"");
  text += std::to_string(count);
  text += "\n";
  SampleStart(name, "_sum", "");
  AppendDouble(text, sum);
  text += '\n';
  SampleStart(name, "_count", "");
  text += std::to_string(count);
  text += '\n';
}
