// Test support: promtool as a child, its output captured in the scratch directory.
#include "promtool_run.h"

#include <sys/wait.h>

#include "child_process.h"
#include "http_peers.h"

namespace {

// promtool test rules evaluates every test group at each step; generous for a loaded machine.
constexpr int kPromtoolTimeoutSeconds = 300;

}  // namespace

std::string AlertRulesPath() { return std::string(STAGER_SOURCE_DIR) + "/examples/prometheus/stager-alerts.yml"; }
std::string AlertTestsPath() { return std::string(STAGER_SOURCE_DIR) + "/examples/prometheus/stager-alerts.test.yml"; }
std::string DashboardPath() { return std::string(STAGER_SOURCE_DIR) + "/examples/grafana/stager-dashboard.json"; }

PromtoolResult RunPromtool(const ScratchDir& dir, const std::vector<std::string>& args) {
  const std::string program = SystemProgram("promtool");
  if (program.empty()) return {-1, "promtool is not installed; scripts/install-deps installs it (prometheus)"};
  ChildProcess promtool(program, args, dir.File("promtool.out"), dir.File("promtool.err"));
  const bool ended = promtool.Wait(kPromtoolTimeoutSeconds);
  const std::string output = ReadFileText(dir.File("promtool.out")) + ReadFileText(dir.File("promtool.err"));
  if (!ended || !WIFEXITED(promtool.Status())) return {-1, output};
  return {WEXITSTATUS(promtool.Status()), output};
}
