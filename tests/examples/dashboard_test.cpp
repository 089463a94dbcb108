// The example dashboard: a JSON document that a current Grafana imports, whose panels all query the
// chosen data source, the chosen job and instances, lie on the grid without overlapping, and whose
// queries promtool reads as PromQL once the dashboard's variables are filled in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "example_queries.h"
#include "json_value.h"
#include "promql_selectors.h"
#include "promtool_run.h"
#include "scratch_dir.h"

namespace {

// Grafana's dashboard grid is 24 columns wide.
constexpr double kGridColumns = 24;
// The oldest dashboard schema a current Grafana writes (Grafana 10.4 and later); older ones are migrated
// on import.
constexpr double kCurrentSchemaVersion = 39;
constexpr char kDatasourceUid[] = "${datasource}";
// The matchers every target selector carries, so that a panel shows the chosen stagers only.
constexpr char kJobMatcher[] = "job=\"$job\"";
constexpr char kInstanceMatcher[] = "instance=~\"$instance\"";

// What each dashboard variable stands for when promtool reads a query.
struct VariableValue {
  const char* variable;
  const char* value;
};
const VariableValue kVariableValues[] = {
    {"$__rate_interval", "1m"},
    {"$instance", ".+"},
    {"$job", "stager"},
};

class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    const JsonParse parse = ParseJson(ReadFileText(DashboardPath()));
    ASSERT_TRUE(parse.ok) << DashboardPath() << " is not JSON at offset " << parse.errorOffset << ": expected "
                          << parse.error;
    dashboard = parse.value;
  }

  // The panels that are not rows.
  std::vector<const JsonValue*> GraphPanels() const {
    std::vector<const JsonValue*> out;
    for (const JsonValue* panel : DashboardPanels(dashboard)) {
      if (panel->StringMember("type") != "row") out.push_back(panel);
    }
    return out;
  }

  JsonValue dashboard;
};

bool HasMember(const JsonValue& object, const std::string& name, JsonValue::Kind kind) {
  const JsonValue* member = object.Member(name);
  return member != nullptr && member->kind == kind;
}

bool QueriesTheDatasourceVariable(const JsonValue& holder) {
  const JsonValue* datasource = holder.Member("datasource");
  return datasource != nullptr && datasource->StringMember("type") == "prometheus" &&
         datasource->StringMember("uid") == kDatasourceUid;
}

TEST_F(Dashboard, IsADashboardOfTheCurrentSchema) {
  EXPECT_GE(dashboard.Member("schemaVersion")->number, kCurrentSchemaVersion);
  EXPECT_NE(dashboard.StringMember("title"), "");
  EXPECT_NE(dashboard.StringMember("uid"), "");
  EXPECT_EQ(dashboard.Member("id")->kind, JsonValue::Kind::kNull);  // so that an import makes a new one
  EXPECT_TRUE(HasMember(dashboard, "panels", JsonValue::Kind::kArray));
  EXPECT_TRUE(HasMember(dashboard, "time", JsonValue::Kind::kObject));

  const JsonValue* variables = dashboard.Member("templating")->Member("list");
  ASSERT_NE(variables, nullptr);
  bool datasourceVariable = false;
  for (const JsonValue& variable : variables->items) {
    if (variable.StringMember("name") != "datasource") continue;
    datasourceVariable = true;
    EXPECT_EQ(variable.StringMember("type"), "datasource");
    EXPECT_EQ(variable.StringMember("query"), "prometheus");
  }
  EXPECT_TRUE(datasourceVariable) << "no variable \"datasource\" to choose the Prometheus data source";
}

TEST_F(Dashboard, EveryPanelAndTargetQueriesTheChosenDatasource) {
  const std::vector<const JsonValue*> panels = GraphPanels();
  EXPECT_GE(panels.size(), 10u);
  for (const JsonValue* panel : panels) {
    const std::string title = panel->StringMember("title");
    EXPECT_NE(title, "");
    EXPECT_TRUE(QueriesTheDatasourceVariable(*panel)) << title;
    const JsonValue* targets = panel->Member("targets");
    ASSERT_NE(targets, nullptr) << title;
    EXPECT_FALSE(targets->items.empty()) << title;
    std::vector<std::string> refIds;
    for (const JsonValue& target : targets->items) {
      EXPECT_TRUE(QueriesTheDatasourceVariable(target)) << title;
      EXPECT_NE(target.StringMember("expr"), "") << title;
      const std::string refId = target.StringMember("refId");
      EXPECT_NE(refId, "") << title;
      for (const std::string& seen : refIds) EXPECT_NE(refId, seen) << title << ": refId used twice";
      refIds.push_back(refId);
    }
  }
}

TEST_F(Dashboard, PanelsHaveTheirOwnIdsAndPlacesOnTheGrid) {
  struct Place {
    std::string title;
    double x, y, w, h;
  };
  std::vector<Place> places;
  std::vector<double> ids;
  for (const JsonValue* panel : DashboardPanels(dashboard)) {
    const std::string title = panel->StringMember("title");
    ASSERT_TRUE(HasMember(*panel, "id", JsonValue::Kind::kNumber)) << title;
    for (double id : ids) EXPECT_NE(panel->Member("id")->number, id) << title << ": id used twice";
    ids.push_back(panel->Member("id")->number);
    const JsonValue* grid = panel->Member("gridPos");
    ASSERT_NE(grid, nullptr) << title;
    const Place place{title, grid->Member("x")->number, grid->Member("y")->number, grid->Member("w")->number,
                      grid->Member("h")->number};
    EXPECT_GE(place.x, 0) << title;
    EXPECT_GT(place.w, 0) << title;
    EXPECT_GT(place.h, 0) << title;
    EXPECT_LE(place.x + place.w, kGridColumns) << title;
    for (const Place& other : places) {
      const bool apart = place.x >= other.x + other.w || other.x >= place.x + place.w || place.y >= other.y + other.h ||
                         other.y >= place.y + place.h;
      EXPECT_TRUE(apart) << title << " overlaps " << other.title;
    }
    places.push_back(place);
  }
}

TEST_F(Dashboard, EveryQuerySelectsTheChosenJobAndInstances) {
  int targets = 0;
  for (const ExampleQuery& query : DashboardQueries(dashboard)) {
    const SelectorScan scan = ScanSelectors(query.expression);
    ASSERT_TRUE(scan.ok) << query.where << ": " << scan.error << "\n" << query.expression;
    EXPECT_FALSE(scan.selectors.empty()) << query.where;
    // The job variable lists every job; the instance variable lists the chosen job's instances.
    const bool target = query.where.compare(0, 6, "panel ") == 0;
    targets += target ? 1 : 0;
    if (!target && query.where != "variable instance") continue;
    for (const SeriesSelector& s : scan.selectors) {
      EXPECT_NE(s.matchers.find(kJobMatcher), std::string::npos) << query.where << ": " << s.name;
      if (target) {
        EXPECT_NE(s.matchers.find(kInstanceMatcher), std::string::npos) << query.where << ": " << s.name;
      }
    }
  }
  EXPECT_GE(targets, 20);
}

TEST_F(Dashboard, PromtoolReadsEveryTargetQuery) {
  // Each target's expression, its variables filled in, becomes a recording rule for promtool to read.
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  int count = 0;
  for (const ExampleQuery& query : DashboardQueries(dashboard)) {
    if (query.where.compare(0, 6, "panel ") != 0) continue;  // variables use Grafana's own functions
    std::string expression = query.expression;
    for (const VariableValue& v : kVariableValues) {
      const std::string variable = v.variable;
      for (size_t at = expression.find(variable); at != std::string::npos; at = expression.find(variable, at)) {
        expression.replace(at, variable.size(), v.value);
      }
    }
    EXPECT_EQ(expression.find('$'), std::string::npos) << query.where << ": a variable without a value";
    rules += "      - record: dashboard:query" + std::to_string(++count) + "\n        expr: |\n          " +
             expression + "\n";
  }
  EXPECT_GE(count, 20);
  ScratchDir dir;
  const PromtoolResult check = RunPromtool(dir, {"check", "rules", dir.WriteFile("dashboard-rules.yml", rules)});
  EXPECT_EQ(check.status, 0) << check.output << rules;
  EXPECT_NE(check.output.find("SUCCESS: " + std::to_string(count) + " rules found"), std::string::npos) << check.output;
}

}  // namespace
