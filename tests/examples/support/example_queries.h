// Test support: the PromQL of the example files, as the tests check it. The expressions of a rule file
// (every `expr:` value, inline or a block scalar) and the queries of a dashboard (every target's `expr`,
// at any depth, and every query variable's query).
#pragma once

#include <string>
#include <vector>

#include "json_value.h"

// Where an expression came from (a rule's line, a panel's title) and the expression itself.
struct ExampleQuery {
  std::string where;
  std::string expression;
};

// The file's rule expressions, each named by its line number; "where" names the alert or record too.
std::vector<ExampleQuery> RuleExpressions(const std::string& yamlText);
// The dashboard's queries: each target's expression, named by its panel's title and its refId, and
// each query variable's query, named by the variable.
std::vector<ExampleQuery> DashboardQueries(const JsonValue& dashboard);
// The dashboard's panels, those inside rows included, in document order.
std::vector<const JsonValue*> DashboardPanels(const JsonValue& dashboard);
