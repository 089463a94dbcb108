// --version of every program the project installs: each prints its own name and the version set once
// in the build, on standard output, and exits with status 0.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "scratch_dir.h"
#include "stager_version.h"
#include "tools_fixture.h"

TEST(Version, EveryToolPrintsItsNameAndTheBuildVersion) {
  ScratchDir dir;
  for (const char* tool : {"stager", "stager-run", "stager-sink", "stager-feed", "stager-query", "stager-dump"}) {
    SCOPED_TRACE(tool);
    ChildProcess child(BuiltProgram(tool), {"--version"}, dir.File("out"), dir.File("err"));
    ASSERT_TRUE(child.Wait(kToolTimeoutSeconds));
    EXPECT_EQ(child.Status(), ExitedWith(0)) << ReadFileText(dir.File("err"));
    EXPECT_EQ(ReadFileText(dir.File("out")), std::string(tool) + " " + kStagerVersion + "\n");
  }
}
