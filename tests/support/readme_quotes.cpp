// Matching the program's lines against the README's quotes.
#include "readme_quotes.h"

#include <cctype>
#include <vector>

#include "child_process.h"

namespace {

// One element of a quote taken as a pattern: a character to match as it is, a placeholder (one or more
// characters) or "..." (anything, nothing included).
struct Token {
  // Only kChar uses c; the other kinds carry 0.
  enum Kind { kChar, kPlaceholder, kRest } kind;
  char c;
};

std::vector<Token> QuoteTokens(const std::string& quote) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < quote.size();) {
    // This test comes first, since the dots would otherwise become three literal characters.
    if (quote.compare(i, 3, "...") == 0) {
      tokens.push_back({Token::kRest, 0});
      i += 3;
      continue;
    }
    const char c = quote[i];
    // A placeholder can only begin a word: in "v12" the 1 follows a letter, so the digits stay
    // literal.
    const bool wordStart = i == 0 || !isalnum(static_cast<unsigned char>(quote[i - 1]));
    if (wordStart && (isupper(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) ||
                      quote.compare(i, 4, "run1") == 0)) {
      size_t end = i;
      while (end < quote.size() && isalnum(static_cast<unsigned char>(quote[end]))) ++end;
      const std::string word = quote.substr(i, end - i);
      // The whole word decides: "N", "42" and "run1" are placeholders, while "Time" and "run12"
      // are matched letter by letter.
      bool placeholder = word == "run1";
      if (!placeholder) {
        placeholder = true;
        for (char w : word) {
          placeholder =
              placeholder && (isupper(static_cast<unsigned char>(w)) || isdigit(static_cast<unsigned char>(w)));
        }
      }
      if (placeholder) {
        tokens.push_back({Token::kPlaceholder, 0});
        i = end;
        continue;
      }
    }
    tokens.push_back({Token::kChar, c});
    ++i;
  }
  return tokens;
}

// Whether tokens from t on match a start of line from l on.
bool MatchesFrom(const std::vector<Token>& tokens, size_t t, const std::string& line, size_t l) {
  // Using up the tokens is enough, so a quote may match just the beginning of a longer line.
  if (t == tokens.size()) return true;
  const Token& token = tokens[t];
  switch (token.kind) {
    case Token::kChar: return l < line.size() && line[l] == token.c && MatchesFrom(tokens, t + 1, line, l + 1);
    case Token::kPlaceholder:
      // Starting at l + 1 makes the placeholder take at least one character. Shorter ends are
      // tried first: for "N rows" against "12 rows", taking "1" fails on the 2, then taking "12"
      // succeeds.
      for (size_t end = l + 1; end <= line.size(); ++end) {
        if (MatchesFrom(tokens, t + 1, line, end)) return true;
      }
      return false;
    case Token::kRest:
      // Starting at l lets "..." stand for nothing.
      for (size_t end = l; end <= line.size(); ++end) {
        if (MatchesFrom(tokens, t + 1, line, end)) return true;
      }
      return false;
  }
  return false;
}

std::vector<std::string> Quotes() {
  const std::string readme = ReadFileText(std::string(STAGER_SOURCE_DIR) + "/README.md");
  std::vector<std::string> quotes;
  for (size_t at = 0; (at = readme.find('`', at)) != std::string::npos;) {
    // Backticks are paired in order, so "a `b` c `d`" gives "b" and "d"; a last one without a
    // partner is dropped.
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
    // The length is that of the raw quote, before placeholders are recognised. Very short patterns
    // would match nearly any line.
    if (quote.size() < 12) continue;  // option names and short words, not lines
    // Matching is anchored at the start of line; text in front of the quoted part makes it fail.
    if (MatchesFrom(QuoteTokens(quote), 0, line, 0)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "README.md quotes no line like: " << line;
}

std::string LineHolding(const std::string& text, const std::string& needle) {
  const size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  // Only the first occurrence counts. In "a\nbcd\ne" the needle "c" is at 3, the line runs from 2
  // to the newline at 5, and "bcd" is returned. The first and last lines may lack a newline on
  // their outer side.
  const size_t start = text.rfind('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  const size_t end = text.find('\n', at);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}
