// The start of a stager with --nats that the cluster refuses (wrong credentials, none, nobody at the
// URL): status 1, a "Cannot start" line naming the URL and the cause, and the recovery directory as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "nats_cluster.h"
#include "scratch_dir.h"
#include "stager_run.h"

namespace {

constexpr int kRunTimeoutSeconds = 300;
constexpr int kWindowSeconds = 4;

TEST(NatsIntakeStart, CredentialsTheClusterRefusesStopTheStartWithStatusOne) {
  ScratchDir dir;
  NatsCluster cluster(dir, NatsClusterAuth{"stager", "right-password"});
  ASSERT_TRUE(cluster.Ready());
  const std::string wrong = dir.WriteFile("wrong.pw", "wrong-password\n");
  PortLease unused;  // a port nobody listens on
  struct Case {
    std::string name;
    std::string urls;
    std::vector<std::string> credentials;
  } cases[] = {
      {"wrong-password", cluster.Urls(), {"--nats-user", "stager", "--nats-password-file", wrong}},
      {"no-credentials", cluster.Urls(), {}},
      {"nobody-listening", "nats://127.0.0.1:" + std::to_string(unused.Port()), {}},
  };
  SinkProcess sink(dir, "sink", SpecPath(), {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--nats", c.urls, "--stream", "S", "--partitions", "2", "--own", "0"};
    options.insert(options.end(), c.credentials.begin(), c.credentials.end());
    StagerPorts ports;
    const std::string recovery = dir.MakeSubdir(c.name);
    auto stager =
        StartStager(dir, c.name, SpecPath(), recovery, sink.Port1(), sink.Port2(), ports, kWindowSeconds, "", options);
    ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
    const std::string err = ReadFileText(dir.File(c.name + ".err"));
    EXPECT_TRUE(ExitedWith(stager->Status(), 1)) << err;
    EXPECT_NE(err.find(std::string(kCannotStartLine) + "cannot connect to NATS at " + c.urls), std::string::npos)
        << err;
    EXPECT_TRUE(DirectoryNames(recovery).empty()) << err;
  }
}

}  // namespace
