// Test support: the series selectors of a PromQL expression, found by a small tokenizer rather than a
// full parser. It knows enough of the language to tell a metric name from a function, an aggregation,
// a keyword, a label list (by, without, on, ignoring, group_left, group_right), a string, a number or
// duration, a range or subquery, a comment and a dashboard variable ($name, ${name}); and the label
// arguments of the dashboard's label_values(selector, label).
#pragma once

#include <string>
#include <vector>

struct SeriesSelector {
  std::string name;      // the metric name
  std::string matchers;  // the text between the braces after the name, "" without braces
};

struct SelectorScan {
  bool ok;  // false: a string, brace, bracket or parenthesis is not closed, or one is closed twice
  std::vector<SeriesSelector> selectors;  // in the order of the expression
  std::string error;                      // when !ok: what is wrong
};
SelectorScan ScanSelectors(const std::string& expression);
