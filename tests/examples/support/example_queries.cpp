// Test support: a line reader for the shape of rule files (it reads `expr:` keys, not YAML at large)
// and a walk over the dashboard's JSON tree.
#include "example_queries.h"

#include <sstream>

namespace {

size_t Indent(const std::string& line) {
  const size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? line.size() : first;
}

bool Blank(const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; }

// The value of a one-line scalar: without its quotes, and without a comment after it.
std::string InlineScalar(const std::string& raw) {
  std::string value = raw.substr(0, raw.find_last_not_of(' ') + 1);
  if (value.size() >= 2 && (value[0] == '\'' || value[0] == '"') && value.back() == value[0]) {
    value = value.substr(1, value.size() - 2);
    if (raw[0] == '\'') {  // '' is one quote in a single-quoted scalar
      for (size_t at = value.find("''"); at != std::string::npos; at = value.find("''", at + 1)) value.erase(at, 1);
    }
  }
  return value;
}

void CollectTargets(const JsonValue& panel, std::vector<ExampleQuery>& out) {
  const JsonValue* targets = panel.Member("targets");
  if (targets == nullptr) return;
  for (const JsonValue& target : targets->items) {
    out.push_back({"panel \"" + panel.StringMember("title") + "\" target " + target.StringMember("refId"),
                   target.StringMember("expr")});
  }
}

void CollectPanels(const JsonValue& holder, std::vector<const JsonValue*>& out) {
  const JsonValue* panels = holder.Member("panels");
  if (panels == nullptr) return;
  for (const JsonValue& panel : panels->items) {
    out.push_back(&panel);
    CollectPanels(panel, out);  // a collapsed row holds its panels
  }
}

}  // namespace

std::vector<ExampleQuery> RuleExpressions(const std::string& yamlText) {
  std::vector<std::string> lines;
  std::istringstream in(yamlText);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  std::vector<ExampleQuery> out;
  std::string rule;  // the alert or record name of the rule being read
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t indent = Indent(line);
    std::string key = line.substr(indent);
    if (key.compare(0, 2, "- ") == 0) key = key.substr(key.find_first_not_of(' ', 2));
    if (key.compare(0, 6, "alert:") == 0 || key.compare(0, 7, "record:") == 0) {
      rule = InlineScalar(key.substr(key.find_first_not_of(' ', key.find(':') + 1)));
      continue;
    }
    if (key.compare(0, 5, "expr:") != 0) continue;
    const size_t valueAt = key.find_first_not_of(' ', 5);
    const std::string value = valueAt == std::string::npos ? "" : key.substr(valueAt);
    const std::string where = "rule " + rule + " (line " + std::to_string(i + 1) + ")";
    if (value.empty() || (value[0] != '|' && value[0] != '>')) {
      out.push_back({where, InlineScalar(value)});
      continue;
    }
    // A block scalar: the lines indented deeper than the key, joined by line feeds (a folded block's
    // line feeds are spaces to PromQL as well).
    std::string expression;
    while (i + 1 < lines.size() && (Blank(lines[i + 1]) || Indent(lines[i + 1]) > indent)) {
      ++i;
      expression += lines[i] + "\n";
    }
    out.push_back({where, expression});
  }
  return out;
}

std::vector<ExampleQuery> DashboardQueries(const JsonValue& dashboard) {
  std::vector<ExampleQuery> out;
  for (const JsonValue* panel : DashboardPanels(dashboard)) CollectTargets(*panel, out);
  const JsonValue* templating = dashboard.Member("templating");
  const JsonValue* variables = templating != nullptr ? templating->Member("list") : nullptr;
  if (variables == nullptr) return out;
  for (const JsonValue& variable : variables->items) {
    if (variable.StringMember("type") != "query") continue;
    const JsonValue* query = variable.Member("query");
    const std::string text = query != nullptr && query->kind == JsonValue::Kind::kObject
                                 ? query->StringMember("query")
                                 : variable.StringMember("query");
    out.push_back({"variable " + variable.StringMember("name"), text});
  }
  return out;
}

std::vector<const JsonValue*> DashboardPanels(const JsonValue& dashboard) {
  std::vector<const JsonValue*> out;
  CollectPanels(dashboard, out);
  return out;
}
