// Test support: a single pass over a PromQL expression that keeps a stack of open parentheses, so that
// a name is taken for a metric only where the language puts one.
#include "promql_selectors.h"

#include <set>

namespace {

// Words that are never metric names where they stand: binary operators, modifiers and number literals.
const std::set<std::string> kKeywords = {"and", "or", "unless", "bool", "offset", "atan2", "inf", "nan"};
// Keywords followed by a parenthesized list of label names.
const std::set<std::string> kLabelListKeywords = {"by", "without", "on", "ignoring", "group_left", "group_right"};
// Aggregations, which may be followed by by/without before their parenthesis.
const std::set<std::string> kAggregations = {"sum",     "min",      "max",    "avg",        "group",
                                             "stddev",  "stdvar",   "count",  "topk",       "count_values",
                                             "bottomk", "quantile", "limitk", "limit_ratio"};
// The dashboard's variable function: after its first argument, every name is a label.
constexpr char kLabelValues[] = "label_values";

bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  explicit Scanner(const std::string& expression) : text(expression) {}

  SelectorScan Run() {
    while (ok && at < text.size()) Step();
    if (ok && !parens.empty()) Fail("a parenthesis is not closed");
    return {ok, ok ? selectors : std::vector<SeriesSelector>{}, error};
  }

 private:
  // An open parenthesis: whether its contents after a top-level comma are label names.
  struct Paren {
    bool labelValues;
    bool pastFirstArgument;
  };

  void Fail(const std::string& what) {
    if (ok) error = what;
    ok = false;
  }

  char Peek(size_t i) const { return i < text.size() ? text[i] : '\0'; }

  size_t SkipSpace(size_t i) const {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
  }

  // The name that starts at i, or "" when none does.
  std::string WordAt(size_t i) const {
    size_t end = i;
    if (NameStart(Peek(end))) {
      while (NameChar(Peek(end))) ++end;
    }
    return text.substr(i, end - i);
  }

  // Requires: text[at] is a quote. Moves past the closing quote.
  void SkipString() {
    const char quote = text[at++];
    while (at < text.size() && text[at] != quote) {
      if (quote != '`' && text[at] == '\\') ++at;
      ++at;
    }
    if (at >= text.size()) return Fail("a string is not closed");
    ++at;
  }

  // Requires: text[at] is the opening character. Moves past the matching close, skipping strings; returns
  // the text between them.
  std::string SkipGroup(char open, char close) {
    const size_t start = ++at;
    int depth = 1;
    while (ok && at < text.size()) {
      const char c = text[at];
      if (c == '"' || c == '\'' || c == '`') {
        SkipString();
        continue;
      }
      ++at;
      if (c == open) ++depth;
      if (c == close && --depth == 0) return text.substr(start, at - 1 - start);
    }
    Fail(std::string("a '") + open + "' is not closed");
    return "";
  }

  // The names of a label list are not metric names.
  void SkipLabelList() {
    const size_t next = SkipSpace(at);
    if (Peek(next) != '(') return;
    at = next;
    SkipGroup('(', ')');
  }

  // Inside label_values: its arguments after the first, or its only argument when that is a bare name
  // (label_values(job) lists a label's values).
  bool IsLabelArgument(size_t next) const {
    if (parens.empty() || !parens.back().labelValues) return false;
    return parens.back().pastFirstArgument || Peek(next) == ')';
  }

  void Name() {
    const size_t start = at;
    while (at < text.size() && NameChar(text[at])) ++at;
    const std::string name = text.substr(start, at - start);
    const size_t next = SkipSpace(at);
    if (kLabelListKeywords.count(name) != 0) return SkipLabelList();
    if (kKeywords.count(name) != 0 || IsLabelArgument(next)) return;
    if (Peek(next) == '(') {
      at = next + 1;
      parens.push_back({name == kLabelValues, false});
      return;
    }
    if (kAggregations.count(name) != 0 && (WordAt(next) == "by" || WordAt(next) == "without")) return;
    SeriesSelector selector{name, ""};
    if (Peek(next) == '{') {
      at = next;
      selector.matchers = SkipGroup('{', '}');
    }
    selectors.push_back(selector);
  }

  // A number, a duration (5m, 1h30m) or a hexadecimal literal; an exponent may carry a sign.
  void Number() {
    while (at < text.size()) {
      const char c = text[at];
      if ((c == 'e' || c == 'E') && (Peek(at + 1) == '+' || Peek(at + 1) == '-') && Digit(Peek(at + 2))) {
        at += 2;
      } else if (!NameChar(c) && c != '.') {
        return;
      }
      ++at;
    }
  }

  // $name or ${name}: a dashboard variable, replaced before the query runs.
  void Variable() {
    ++at;
    if (Peek(at) == '{') {
      SkipGroup('{', '}');
      return;
    }
    while (at < text.size() && NameChar(text[at])) ++at;
  }

  void Step() {
    const char c = text[at];
    if (c == '"' || c == '\'' || c == '`') return SkipString();
    if (c == '#') {
      while (at < text.size() && text[at] != '\n') ++at;
      return;
    }
    if (c == '$') return Variable();
    if (Digit(c) || (c == '.' && Digit(Peek(at + 1)))) return Number();
    if (NameStart(c)) return Name();
    if (c == '{') {  // a selector without a metric name: its matchers name the series
      SkipGroup('{', '}');
      return;
    }
    if (c == '[') {
      SkipGroup('[', ']');
      return;
    }
    ++at;
    if (c == '(') {
      parens.push_back({false, false});
    } else if (c == ')') {
      if (parens.empty()) return Fail("a ')' closes no parenthesis");
      parens.pop_back();
    } else if (c == ',' && !parens.empty()) {
      parens.back().pastFirstArgument = true;
    } else if (c == '}' || c == ']') {
      Fail(std::string("a '") + c + "' closes nothing");
    }
  }

  const std::string& text;
  size_t at = 0;
  bool ok = true;
  std::string error;
  std::vector<Paren> parens;
  std::vector<SeriesSelector> selectors;
};

}  // namespace

SelectorScan ScanSelectors(const std::string& expression) { return Scanner(expression).Run(); }
