// The NATS connection settings against a real three-node cluster: a connection that works carries an R3
// stream's message there and back, a refused or unauthorised one is reported naming the URLs and the
// reason, and settings that cannot go together are refused before any connection is tried. The test
// cluster itself is checked here too: nothing it starts outlives it.
#include "uts_natsconnect.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "nats_cluster.h"
#include "scratch_dir.h"
#include "wait_clock.h"

namespace {

// Each test fills a suts_NatsSettings, hands it to suts_NatsConnect or to the option checks, and
// judges the outcome together with the error text. The tests that need servers start their own
// NatsCluster in a ScratchDir and go on only once it is ready. They declare directory, cluster and
// connection in that order, because destruction runs backwards and the connection has to go before
// the servers it talks to. The last test needs no server, as it only applies options and checks
// their combination.
constexpr double kPublishSeconds = 60;
constexpr long kLookMillis = 20;

// Closes and destroys a connection made by suts_NatsConnect.
struct ConnectionCloser {
  // Null after a refused connection; natsConnection_Destroy accepts null, so the refusal tests
  // need no branch.
  natsConnection* connection;
  ~ConnectionCloser() { natsConnection_Destroy(connection); }
};

TEST(NatsConnect, ClusterCarriesAnR3MessageAndLeavesNothingBehind) {
  // Declared outside the block so that the process ids are still at hand once the cluster has been
  // destroyed.
  std::vector<pid_t> pids;
  {
    ScratchDir dir;
    NatsCluster cluster(dir);
    ASSERT_TRUE(cluster.Ready());
    for (int node = 0; node < NatsCluster::kNodes; ++node) pids.push_back(cluster.Pid(node));

    suts_NatsSettings settings;
    settings.urls = cluster.Urls();
    std::string error;
    ConnectionCloser conn{suts_NatsConnect(settings, "uts_natsconnect_test", error)};
    ASSERT_NE(conn.connection, nullptr) << error;
    // A second, separate client sets up the stream, so the connection under test is used only for
    // JetStream publishing and reading.
    NatsTestClient client(cluster.Urls());
    ASSERT_TRUE(client.Connected());
    const std::string stream = FreshStreamName();
    ASSERT_TRUE(client.AddStream(stream, NatsCluster::kNodes));

    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, conn.connection, nullptr), NATS_OK);
    const std::string body = "one message";
    // Until the new stream's subjects are known on the node this client talks to, a publish finds no
    // responder; a producer sends again, and so does the test.
    jsPubAck* ack = nullptr;
    natsStatus published = NATS_ERR;
    ASSERT_TRUE(WaitUntil(
        [&] {
          published = js_Publish(&ack, js, (stream + ".0").c_str(), body.data(), static_cast<int>(body.size()), nullptr,
                                 nullptr);
          // Any other status ends the wait at once, so a lasting error shows up in the check of
          // `published` below instead of using up the whole time limit.
          return published != NATS_NO_RESPONDERS && published != NATS_TIMEOUT;
        },
        kPublishSeconds, kLookMillis));
    ASSERT_EQ(published, NATS_OK) << natsStatus_GetText(published);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(std::string(ack->Stream), stream);
    // Copied before the ack is destroyed. The number is not assumed to be 1: a publish that timed
    // out may still have been stored, and its repeat then gets a higher sequence.
    const uint64_t sequence = ack->Sequence;
    jsPubAck_Destroy(ack);
    natsMsg* stored = nullptr;
    ASSERT_EQ(js_GetMsg(&stored, js, stream.c_str(), sequence, nullptr, nullptr), NATS_OK);
    EXPECT_EQ(std::string(natsMsg_GetData(stored), static_cast<size_t>(natsMsg_GetDataLength(stored))), body);
    EXPECT_EQ(std::string(natsMsg_GetSubject(stored)), stream + ".0");
    natsMsg_Destroy(stored);
    jsCtx_Destroy(js);
  }
  // Signal 0 delivers nothing and only tests whether the process exists. A child that has exited
  // but was not waited for still exists, so ESRCH also shows that the cluster reaped its servers.
  for (pid_t pid : pids) {
    EXPECT_EQ(kill(pid, 0), -1) << "nats-server " << pid << " outlived its cluster";
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(NatsConnect, RefusedConnectionNamesTheUrlAndTheReason) {
  PortLease unused;  // nobody listens on a leased port that nobody is told
  suts_NatsSettings settings;
  settings.urls = "nats://127.0.0.1:" + std::to_string(unused.Port());
  std::string error;
  ConnectionCloser conn{suts_NatsConnect(settings, "uts_natsconnect_test", error)};
  EXPECT_EQ(conn.connection, nullptr);
  // rfind with position 0 can match only at the start, so a result of 0 means the error begins
  // with this text.
  EXPECT_EQ(error.rfind("cannot connect to NATS at " + settings.urls + ": ", 0), 0u) << error;
  EXPECT_NE(error.find("No server available"), std::string::npos) << error;
}

TEST(NatsConnect, WrongPasswordIsRefusedAndTheRightOneFromAFileWorks) {
  ScratchDir dir;
  NatsCluster cluster(dir, {"feeder", "right-password"});
  ASSERT_TRUE(cluster.Ready());
  struct Case {
    const char* what;
    // The exact content of the password file. The cluster's password has no line end, so the
    // second case connects only if the line end is dropped on reading.
    std::string passwordLine;
    bool connects;
  } cases[] = {
      {"wrong password", "wrong-password\n", false},
      {"right password, with its line end", "right-password\n", true},
      {"right password, no line end", "right-password", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    suts_NatsSettings settings;
    settings.urls = cluster.Url(1);
    settings.user = "feeder";
    // The same file name serves each case, so the second one works only if connecting reads the
    // file anew.
    settings.passwordFile = dir.WriteFile("password", c.passwordLine);
    std::string error;
    ConnectionCloser conn{suts_NatsConnect(settings, "uts_natsconnect_test", error)};
    EXPECT_EQ(conn.connection != nullptr, c.connects) << error;
    if (!c.connects) {
      EXPECT_EQ(error.rfind("cannot connect to NATS at " + settings.urls + ": ", 0), 0u) << error;
      // The first letter is left out so that both "Authorization" and "authorization" match.
      EXPECT_NE(error.find("uthorization"), std::string::npos) << error;
    }
  }
}

TEST(NatsConnect, SettingsThatCannotGoTogetherAreRefused) {
  struct Case {
    const char* what;
    // Name and value pairs, applied in this order like options on a command line.
    std::vector<std::pair<const char*, const char*>> options;
    bool accepted;
    const char* errorPart;
  } cases[] = {
      {"only URLs", {{"--nats", "nats://127.0.0.1:4222"}}, true, ""},
      {"no URLs", {{"--nats-user", "u"}, {"--nats-password-file", "/p"}}, false, "--nats URLS is missing"},
      {"a user without a password", {{"--nats", "nats://h:1"}, {"--nats-user", "u"}}, false, "go together"},
      {"a password without a user", {{"--nats", "nats://h:1"}, {"--nats-password", "p"}}, false, "go together"},
      {"the password twice",
       {{"--nats", "nats://h:1"}, {"--nats-user", "u"}, {"--nats-password", "p"}, {"--nats-password-file", "/p"}},
       false,
       "not both"},
      {"a token and credentials",
       {{"--nats", "nats://h:1"}, {"--nats-token-file", "/t"}, {"--nats-creds", "/c"}},
       false,
       "one way"},
      {"user, password file and CA",
       {{"--nats", "nats://h:1"}, {"--nats-user", "u"}, {"--nats-password-file", "/p"}, {"--nats-ca", "/ca"}},
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    suts_NatsSettings settings;
    std::string error;
    for (const auto& [name, value] : c.options) {
      // Each option is acceptable by itself; only the later check of the whole settings may refuse
      // the combination.
      ASSERT_EQ(suts_NatsApplyOption(name, value, settings, error), suts_NatsOption::kApplied) << name;
    }
    EXPECT_EQ(suts_NatsCheckSettings(settings, error), c.accepted);
    if (!c.accepted) {
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
  }
  suts_NatsSettings settings;
  std::string error;
  // A name that is not a NATS option gets a different answer from a NATS option with an unusable
  // value, so a caller can tell the two apart.
  EXPECT_EQ(suts_NatsApplyOption("--input", "x", settings, error), suts_NatsOption::kNotNats);
  EXPECT_EQ(suts_NatsApplyOption("--nats", "", settings, error), suts_NatsOption::kBadValue);
}

}  // namespace
