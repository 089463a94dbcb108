// Strict number parsing and round-trip formatting for the peer tools' CSV and arguments.
#include "peer_number.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>

#include "utl_log.h"

namespace {

// The longest number text worth parsing; a longer field is not a number of any of the four types
// (a float64 in its longest exact decimal form is far shorter).
constexpr size_t kMaxNumberText = 800;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Trims spaces and tabs and copies the rest into a NUL-terminated buffer for the C parsers.
bool Terminated(const char* text, size_t len, char (&buffer)[kMaxNumberText + 1]) {
  while (len > 0 && IsBlank(*text)) {
    ++text;
    --len;
  }
  while (len > 0 && IsBlank(text[len - 1])) --len;
  if (len == 0 || len > kMaxNumberText) return false;
  memcpy(buffer, text, len);
  buffer[len] = '\0';
  // A NUL inside the text would hide what follows it from the C parsers.
  return strlen(buffer) == len;
}

}  // namespace

bool PeerParseInt64(const char* text, size_t len, int64_t& value) {
  char buffer[kMaxNumberText + 1];
  if (!Terminated(text, len, buffer)) return false;
  char* end = nullptr;
  errno = 0;
  long long parsed = strtoll(buffer, &end, 10);
  if (errno != 0 || *end != '\0' || end == buffer) return false;
  value = parsed;
  return true;
}

bool PeerParseInt32(const char* text, size_t len, int32_t& value) {
  int64_t wide = 0;
  if (!PeerParseInt64(text, len, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  value = static_cast<int32_t>(wide);
  return true;
}

bool PeerParseUInt64(const char* text, size_t len, uint64_t& value) {
  char buffer[kMaxNumberText + 1];
  if (!Terminated(text, len, buffer)) return false;
  for (const char* c = buffer; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = strtoull(buffer, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = parsed;
  return true;
}

bool PeerParseFloat64(const char* text, size_t len, double& value) {
  char buffer[kMaxNumberText + 1];
  if (!Terminated(text, len, buffer)) return false;
  char* end = nullptr;
  errno = 0;
  double parsed = strtod(buffer, &end);
  // ERANGE on underflow still yields the nearest double (a subnormal or zero), which is what was
  // typed as closely as a double can hold it; overflow is refused.
  if (*end != '\0' || end == buffer) return false;
  if (errno == ERANGE && (parsed == HUGE_VAL || parsed == -HUGE_VAL)) return false;
  value = parsed;
  return true;
}

bool PeerParseLongArg(const char* text, long min, long max, long& value) {
  int64_t parsed = 0;
  if (!PeerParseInt64(text, strlen(text), parsed) || parsed < min || parsed > max) return false;
  value = static_cast<long>(parsed);
  return true;
}

bool PeerLongArg(const char* tool, const char* name, const char* text, long min, long max, long& value) {
  if (PeerParseLongArg(text, min, max, value)) return true;
  sutl_Log(sutl_LogLevel::kError, tool, "%s: %s needs a number from %ld to %ld, not \"%s\"\n", tool, name, min, max,
           text);
  return false;
}

bool PeerParseSize(const char* text, int64_t& bytes) {
  size_t len = strlen(text);
  int shift = 0;
  if (len > 0) {
    switch (text[len - 1]) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: break;
    }
  }
  if (shift != 0) --len;
  uint64_t number = 0;
  if (len == 0 || text[0] < '0' || text[0] > '9' || text[len - 1] < '0' || text[len - 1] > '9' ||
      !PeerParseUInt64(text, len, number) || number == 0 || number > (static_cast<uint64_t>(INT64_MAX) >> shift)) {
    return false;
  }
  bytes = static_cast<int64_t>(number << shift);
  return true;
}

void PeerAppendInt64(std::string& out, int64_t value) {
  char text[24];
  std::to_chars_result done = std::to_chars(text, text + sizeof text, value);
  out.append(text, done.ptr);
}

void PeerAppendFloat64(std::string& out, double value) {
  // to_chars without a precision gives the shortest form that reads back to the same double.
  char text[40];
  std::to_chars_result done = std::to_chars(text, text + sizeof text, value);
  out.append(text, done.ptr);
}
