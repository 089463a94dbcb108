// Matching the program's lines against the README's quotes.
#include "readme_quotes.h"

#include <cctype>
#include <cstring>
#include <regex>
#include <vector>

#include "child_process.h"

namespace {

// The quote as a pattern for the start of a line.
std::string QuotePattern(const std::string& quote) {
  std::string pattern = "^";
  for (size_t i = 0; i < quote.size();) {
    if (quote.compare(i, 3, "...") == 0) {
      pattern += ".*";
      i += 3;
      continue;
    }
    const char c = quote[i];
    if (isupper(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) ||
        quote.compare(i, 4, "run1") == 0) {
      size_t end = i;
      while (end < quote.size() && isalnum(static_cast<unsigned char>(quote[end]))) ++end;
      const std::string word = quote.substr(i, end - i);
      bool placeholder = word == "run1";
      if (!placeholder) {
        placeholder = true;
        for (char w : word) placeholder = placeholder && (isupper(static_cast<unsigned char>(w)) || isdigit(w));
      }
      if (placeholder && (i == 0 || !isalnum(static_cast<unsigned char>(quote[i - 1])))) {
        pattern += ".+?";
        i = end;
        continue;
      }
    }
    if (strchr(".^$|()[]{}*+?\\", c) != nullptr) pattern += '\\';
    pattern += c;
    ++i;
  }
  return pattern;
}

std::vector<std::string> Quotes() {
  const std::string readme = ReadFileText(std::string(STAGER_SOURCE_DIR) + "/README.md");
  std::vector<std::string> quotes;
  for (size_t at = 0; (at = readme.find('`', at)) != std::string::npos;) {
    const size_t end = readme.find('`', at + 1);
    if (end == std::string::npos) break;
    quotes.push_back(readme.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return quotes;
}

}  // namespace

::testing::AssertionResult ReadmeQuotes(const std::string& line) {
  if (line.empty()) return ::testing::AssertionFailure() << "no line to look for";
  for (const std::string& quote : Quotes()) {
    if (quote.size() < 12) continue;  // option names and short words, not lines
    if (std::regex_search(line, std::regex(QuotePattern(quote)))) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "README.md quotes no line like: " << line;
}

std::string LineHolding(const std::string& text, const std::string& needle) {
  const size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  const size_t start = text.rfind('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  const size_t end = text.find('\n', at);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}
