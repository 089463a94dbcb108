// stager-feed --nats against a real three-node JetStream cluster: the stream holds every record once,
// in the partition of its key, through the loss and return of the stream's leader; a cluster that goes
// away leaves a count of the batches without acknowledgement; the stream is made once and never
// replaced; bad credentials and refused servers end the feed at the start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child_process.h"
#include "fifo_writer.h"
#include "nats_cluster.h"
#include "peer_bytes.h"
#include "peer_record.h"
#include "tools_fixture.h"
#include "uts_partition.h"
#include "wait_clock.h"

namespace {

constexpr int kPartitions = 4;
// Generous for a feed that rides out a leader election on a loaded machine.
constexpr int kFeedSeconds = 180;
constexpr int kKeys = 50;
constexpr long kLookMillis = 10;

// CSV record i of the mixed spec: every record differs from every other.
std::string Record(int i) {
  return std::to_string(i % kKeys) + "," + std::to_string(i) + "," + std::to_string(i * 7) + ",v" + std::to_string(i) +
         "," + std::to_string(i) + ".5\n";
}

std::string Records(int from, int to) {
  std::string csv;
  for (int i = from; i < to; ++i) csv += Record(i);
  return csv;
}

// The line of text that holds needle, or "".
std::string LineWith(const std::string& text, const std::string& needle) {
  const size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  const size_t start = text.rfind('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return text.substr(from, text.find('\n', at) - from);
}

// The number after "prefix" in text, or -1.
long NumberAfter(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  return at == std::string::npos ? -1 : atol(text.c_str() + at + prefix.size());
}

class NatsFeedTest : public ::testing::Test {
 protected:
  NatsFeedTest() : spec(kMixedSpec), cluster(dir), stream(FreshStreamName()) {}

  std::vector<std::string> Args(const std::string& streamName, std::vector<std::string> extra) const {
    std::vector<std::string> args = {spec.Path(), "--nats", cluster.Urls(), "--stream", streamName, "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string Err() const { return ReadFileText(dir.File("err")); }

  // The stream's records as CSV lines, sorted, each checked to be on the subject of its key's partition.
  std::vector<std::string> StoredRecords(NatsTestClient& client) const {
    std::vector<NatsTestClient::StoredMessage> messages;
    EXPECT_TRUE(client.Messages(stream, messages));
    std::vector<std::string> lines;
    for (const auto& message : messages) {
      std::string csv;
      long count = 0;
      std::string error;
      EXPECT_TRUE(PeerDecodeFrameRecords(reinterpret_cast<const unsigned char*>(message.data.data()),
                                         message.data.size(), spec.Spec(), &csv, count, error))
          << error;
      size_t start = 0;
      for (size_t end; (end = csv.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = csv.substr(start, end - start + 1);
        unsigned char key[4];
        PeerStoreBE32(key, static_cast<uint32_t>(atoi(line.c_str())));
        EXPECT_EQ(message.subject, suts_PartitionSubject(stream, suts_Partition(key, sizeof key, kPartitions))) << line;
        lines.push_back(line);
      }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  ScratchDir dir;
  LoadedSpec spec;
  NatsCluster cluster;
  const std::string stream;
};

// The test kills the stream's leader once the first records are stored, feeds the rest while the
// cluster elects another, and restarts the node: every batch is acknowledged, and the batches sent
// again on time-out are stored once.
TEST_F(NatsFeedTest, StreamHoldsEveryRecordOnceThroughTheLossOfItsLeader) {
  ASSERT_TRUE(cluster.Ready());
  const int total = 20000;
  FifoWriter input(dir.File("input"));
  ASSERT_TRUE(input.Made());
  ChildProcess feed(
      BuiltProgram("stager-feed"),
      Args(stream, {"--partitions", std::to_string(kPartitions), "--create-stream", "--batch-bytes", "1024",
                    "--publish-timeout", "1000", "--publish-tries", "60", "--input", input.Path()}),
      dir.File("out"), dir.File("err"));
  ASSERT_TRUE(input.Open(kToolTimeoutSeconds)) << Err();
  ASSERT_TRUE(input.Write(Records(0, 2000)));
  NatsTestClient client(cluster.Urls());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(WaitUntil([&] { return client.StreamMessages(stream) > 0; }, kFeedSeconds, kLookMillis)) << Err();
  const int leader = client.StreamLeaderNode(stream);
  ASSERT_GE(leader, 0);
  cluster.Kill(leader);
  ASSERT_TRUE(input.Write(Records(2000, total)));
  ASSERT_TRUE(cluster.Restart(leader));
  input.Close();
  ASSERT_TRUE(feed.Wait(kFeedSeconds)) << Err();
  EXPECT_EQ(feed.Status(), ExitedWith(0)) << Err();
  EXPECT_EQ(NumberAfter(Err(), "stager-feed: published "), total) << Err();

  std::vector<std::string> expected;
  for (int i = 0; i < total; ++i) expected.push_back(Record(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(StoredRecords(client), expected) << Err();
}

// The whole cluster goes away in the middle of the feed: the records written after it has gone cannot
// be acknowledged, the feed says how many batches and records have none, and the records it reports
// as published and those it reports as unacknowledged add up to the whole input.
TEST_F(NatsFeedTest, ClusterDownMidFeedIsCountedAndFailsTheFeed) {
  ASSERT_TRUE(cluster.Ready());
  FifoWriter input(dir.File("input"));
  ASSERT_TRUE(input.Made());
  ChildProcess feed(BuiltProgram("stager-feed"),
                    Args(stream, {"--partitions", std::to_string(kPartitions), "--create-stream", "--batch-bytes",
                                  "1024", "--publish-timeout", "500", "--publish-tries", "3", "--input", input.Path()}),
                    dir.File("out"), dir.File("err"));
  ASSERT_TRUE(input.Open(kToolTimeoutSeconds)) << Err();
  ASSERT_TRUE(input.Write(Records(0, 1000)));
  {
    NatsTestClient client(cluster.Urls());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitUntil([&] { return client.StreamMessages(stream) > 0; }, kFeedSeconds, kLookMillis)) << Err();
  }
  for (int node = 0; node < NatsCluster::kNodes; ++node) cluster.Kill(node);
  ASSERT_TRUE(input.Write(Records(1000, 2000)));
  input.Close();
  ASSERT_TRUE(feed.Wait(kFeedSeconds)) << Err();
  EXPECT_EQ(feed.Status(), ExitedWith(2)) << Err();
  const std::string err = Err();
  const std::string line = LineWith(err, "records) have no acknowledgement from stream " + stream);
  ASSERT_NE(line, "") << err;
  const long unacknowledgedRecords = NumberAfter(line, " batches (");
  EXPECT_GE(NumberAfter(line, "stager-feed: "), 1) << err;
  EXPECT_GE(unacknowledgedRecords, 1000) << err;
  EXPECT_EQ(NumberAfter(err, "stager-feed: published ") + unacknowledgedRecords, 2000) << err;
}

// One stream name through a series of runs: the stream is made once, kept when asked for again with its
// settings, and never replaced by a run with other settings; its messages are there at the end.
TEST_F(NatsFeedTest, CreateStreamMakesItOnceAndRefusesOtherSettings) {
  ASSERT_TRUE(cluster.Ready());
  const std::string missing = FreshStreamName();
  struct Run {
    std::vector<std::string> args;
    int status;
    std::string message;
  } runs[] = {
      {Args(stream, {"--partitions", "4", "--create-stream", "--synthetic", "10", "--series", "5"}), 0,
       "stream " + stream + " created (4 partitions, 3 replicas, lease bucket " + stream + "_leases)"},
      {Args(stream, {"--partitions", "4", "--create-stream", "--synthetic", "0"}), 0,
       "stream " + stream + " exists with these settings, kept"},
      {Args(stream, {"--partitions", "4", "--create-stream", "--replicas", "1", "--synthetic", "1"}), 2,
       "the stream " + stream + " exists with other settings: replicas 3 (wanted 1)"},
      {Args(stream, {"--partitions", "8", "--create-stream", "--synthetic", "1"}), 2,
       "description partitions=4 (wanted partitions=8)"},
      {Args(stream, {"--partitions", "8", "--synthetic", "1"}), 2,
       "the stream " + stream + " has 4 partitions, not 8 (--partitions)"},
      {Args(missing, {"--synthetic", "1"}), 2, "there is no stream " + missing},
      {Args(stream, {"--synthetic", "3", "--series", "3"}), 0, "stager-feed: published 3 records"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.message);
    ChildProcess feed(BuiltProgram("stager-feed"), run.args, dir.File("out"), dir.File("err"));
    ASSERT_TRUE(feed.Wait(kToolTimeoutSeconds));
    EXPECT_EQ(feed.Status(), ExitedWith(run.status)) << Err();
    EXPECT_NE(Err().find(run.message), std::string::npos) << Err();
  }
  NatsTestClient client(cluster.Urls());
  EXPECT_EQ(StoredRecords(client).size(), 13u) << "the stream was replaced or lost records";
}

TEST(NatsFeed, WrongCredentialsAndRefusedServersEndTheFeedAtTheStart) {
  ScratchDir dir;
  LoadedSpec spec(kMixedSpec);
  NatsCluster cluster(dir, {"feeder", "right-password"});
  ASSERT_TRUE(cluster.Ready());
  PortLease unused;
  const std::string refused = "nats://127.0.0.1:" + std::to_string(unused.Port());
  const std::string wrong = dir.WriteFile("wrong", "wrong-password\n");
  const std::string right = dir.WriteFile("right", "right-password\n");
  const std::string stream = FreshStreamName();
  auto args = [&](const std::string& urls, const std::string& passwordFile) {
    return std::vector<std::string>{
        spec.Path(),   "--nats",   urls,     "--nats-user",  "feeder", "--nats-password-file",
        passwordFile,  "--stream", stream,   "--partitions", "2",      "--create-stream",
        "--synthetic", "4",        "--quiet"};
  };
  struct Run {
    std::vector<std::string> args;
    int status;
    std::string message;
  } runs[] = {
      {args(cluster.Url(0), wrong), 2,
       "stager-feed: Cannot start: cannot connect to NATS at " + cluster.Url(0) + ": Authentication Violation"},
      {args(refused, right), 2,
       "stager-feed: Cannot start: cannot connect to NATS at " + refused + ": No server available"},
      {args(cluster.Url(2), right), 0, "stager-feed: published 4 records"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.message);
    ChildProcess feed(BuiltProgram("stager-feed"), run.args, dir.File("out"), dir.File("err"));
    ASSERT_TRUE(feed.Wait(kToolTimeoutSeconds));
    const std::string err = ReadFileText(dir.File("err"));
    EXPECT_EQ(feed.Status(), ExitedWith(run.status)) << err;
    EXPECT_NE(err.find(run.message), std::string::npos) << err;
  }
}

TEST(NatsFeed, OptionsThatDoNotGoTogetherAreRefused) {
  ScratchDir dir;
  LoadedSpec spec(kMixedSpec);
  const std::string urls = "nats://127.0.0.1:4222";
  ExpectToolRuns(
      "stager-feed", dir,
      {
          {{spec.Path(), "--nats", urls}, 2, "--nats needs --stream NAME"},
          {{spec.Path(), "--nats", urls, "--stream", "S", "--create-stream"},
           2,
           "--create-stream needs --partitions P"},
          {{spec.Path(), "--nats", urls, "--stream", "S", "--terminate"},
           2,
           "it takes no --terminate or --write-frames"},
          {{spec.Path(), "--nats", urls, "--stream", "a.b"}, 2, "--stream needs a name of letters"},
          {{spec.Path(), "--stream", "S", "127.0.0.1", "1", "2"}, 2, "go with --nats URLS"},
          {{spec.Path(), "--nats", urls, "--stream", "S", "--nats-user", "u"}, 2, "--nats-user and a password"},
          {{spec.Path(), "--nats", urls, "--stream", "S", "--publish-timeout", "60000", "--publish-tries", "10"},
           2,
           "must stay below the stream's duplicate window"},
          {{spec.Path(), "--nats", urls, "--stream", "S", "127.0.0.1", "1", "2"}, 2, "expected SPECFILE with --nats"},
          {{"--help"}, 0, ""},
      });
  EXPECT_NE(ReadFileText(dir.File("out")).find("--nats-password-file"), std::string::npos);
}

}  // namespace
