// Test support: a check of one line of the log function's JSON form, {"time":"...Z","level":...}.
#pragma once

#include <ctype.h>
#include <string.h>

#include <string>

// The line after its time field ({"time":"2026-12-31T13:19:39.123456Z",), or a text starting with "no
// time field" when the line does not open with one.
inline std::string AfterJsonTimeField(const std::string& line) {
  static constexpr char kOpening[] = "{\"time\":\"";
  static constexpr char kTimeShape[] = "dddd-dd-ddTdd:dd:dd.ddddddZ";  // d: a digit; the rest as given
  const size_t timeAt = sizeof kOpening - 1;
  const size_t closeAt = timeAt + sizeof kTimeShape - 1;
  bool ok =
      line.size() >= closeAt + 2 && line.compare(0, timeAt, kOpening) == 0 && line.compare(closeAt, 2, "\",") == 0;
  for (size_t i = 0; ok && i < sizeof kTimeShape - 1; ++i) {
    const char c = line[timeAt + i];
    ok = kTimeShape[i] == 'd' ? isdigit(static_cast<unsigned char>(c)) != 0 : c == kTimeShape[i];
  }
  return ok ? line.substr(closeAt + 2) : "no time field: " + line;
}

// Whether text is the inside of a JSON string as the log function escapes it: no raw control character
// or quote, and a backslash only before a quote, a backslash or u00 and two lowercase hex digits.
inline bool IsEscapedJsonText(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') continue;
    if (i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      ++i;
    } else if (i + 5 < text.size() && text.compare(i + 1, 3, "u00") == 0 && strchr("01", text[i + 4]) != nullptr &&
               isxdigit(static_cast<unsigned char>(text[i + 5])) && !isupper(static_cast<unsigned char>(text[i + 5]))) {
      i += 5;
    } else {
      return false;
    }
  }
  return true;
}
