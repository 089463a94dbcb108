// stager-query --nats against a real JetStream cluster and a real stager: the lease entry that the test
// writes for the key's partition sends the query to the stager, whose reply is what a direct query
// gets; a partition without an owner, or an entry that cannot be used, is a clear error.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "fifo_writer.h"
#include "nats_cluster.h"
#include "peer_bytes.h"
#include "stager_run.h"
#include "tools_fixture.h"
#include "uts_partition.h"
#include "wait_clock.h"

namespace {

constexpr int kPartitions = 4;
constexpr int kKeys = 8;
constexpr int kRecords = 400;
constexpr long kStartMicros = 1700000000000000L;
constexpr long kStepMicros = 1000;
constexpr int kWindowSeconds = 3600;  // every record stays in an open bucket while the test runs
constexpr int kRunSeconds = 120;

// The partition of the string64 key text among kPartitions.
uint32_t PartitionOf(const std::string& key) {
  PeerBuffer wire;
  wire.AppendBE32(static_cast<uint32_t>(key.size() + 1));
  wire.AppendBytes(key.c_str(), key.size() + 1);
  return suts_Partition(wire.Data(), wire.Size(), kPartitions);
}

class NatsQueryTest : public ::testing::Test {
 protected:
  NatsQueryTest() : cluster(dir), stream(FreshStreamName()), input(dir.File("feed.fifo")) {}

  // A stager fed by a plain TCP feed that stays open, so that its records stay queryable.
  void StartStagerWithRecords() {
    sink = std::make_unique<SinkProcess>(dir, "sink", SpecPath(), std::vector<std::string>{"--exit-on-close"});
    stager = StartStager(dir, "stager", SpecPath(), dir.MakeSubdir("recovery"), sink->Port1(), sink->Port2(), ports,
                         kWindowSeconds, "", {"--bind", "127.0.0.1"});
    ASSERT_NE(ReadFileText(dir.File("stager.err")).find(kReadyLine), std::string::npos)
        << ReadFileText(dir.File("stager.err"));
    ASSERT_TRUE(input.Made());
    feed = std::make_unique<ChildProcess>(BuiltProgram("stager-feed"),
                                          std::vector<std::string>{SpecPath(), "127.0.0.1", std::to_string(ports.data1),
                                                                   std::to_string(ports.data2), "--quiet"},
                                          dir.File("feed.out"), dir.File("feed.err"), input.Path());
    ASSERT_TRUE(input.Open(kRunSeconds));
    std::string csv;
    for (int i = 0; i < kRecords; ++i) {
      csv += "s" + std::to_string(i % kKeys) + "," + std::to_string(kStartMicros + i * kStepMicros) + "," +
             std::to_string(i) + "," + std::to_string(i) + ".5," + std::to_string(i % 7) + "\n";
    }
    ASSERT_TRUE(input.Write(csv));
  }

  // Runs stager-query with args; returns its exit status and sets out and err.
  int Query(const std::vector<std::string>& args, std::string& out, std::string& err) {
    ChildProcess query(BuiltProgram("stager-query"), args, dir.File("query.out"), dir.File("query.err"));
    EXPECT_TRUE(query.Wait(kRunSeconds));
    out = ReadFileText(dir.File("query.out"));
    err = ReadFileText(dir.File("query.err"));
    return query.Status();
  }
  std::vector<std::string> Routed(const std::string& key) const {
    return {SpecPath(),
            "--nats",
            cluster.Urls(),
            "--stream",
            stream,
            key,
            std::to_string(kStartMicros),
            std::to_string(kStartMicros + kRecords * kStepMicros)};
  }
  std::vector<std::string> Direct(const std::string& key) const {
    return {SpecPath(),
            "127.0.0.1",
            std::to_string(ports.query1),
            std::to_string(ports.query2),
            key,
            std::to_string(kStartMicros),
            std::to_string(kStartMicros + kRecords * kStepMicros)};
  }
  std::string Lease(const std::string& owner) const {
    return "owner=" + owner + "\nquery=127.0.0.1:" + std::to_string(ports.query1) + ":" + std::to_string(ports.query2) +
           "\nfloor=0\nrenewed=1\n";
  }
  // Makes the stream and its lease bucket with stager-feed, publishing nothing.
  void CreateStream() {
    ChildProcess create(BuiltProgram("stager-feed"),
                        {SpecPath(), "--nats", cluster.Urls(), "--stream", stream, "--partitions",
                         std::to_string(kPartitions), "--create-stream", "--synthetic", "0", "--quiet"},
                        dir.File("create.out"), dir.File("create.err"));
    ASSERT_TRUE(create.Wait(kRunSeconds));
    ASSERT_EQ(create.Status(), ExitedWith(0)) << ReadFileText(dir.File("create.err"));
  }

  ScratchDir dir;
  NatsCluster cluster;
  const std::string stream;
  StagerPorts ports;
  FifoWriter input;
  std::unique_ptr<SinkProcess> sink;
  std::unique_ptr<ChildProcess> stager;
  std::unique_ptr<ChildProcess> feed;
};

TEST_F(NatsQueryTest, LeaseOwnerAnswersAsADirectQueryDoes) {
  ASSERT_TRUE(cluster.Ready());
  ASSERT_NO_FATAL_FAILURE(CreateStream());
  ASSERT_NO_FATAL_FAILURE(StartStagerWithRecords());
  NatsTestClient client(cluster.Urls());
  ASSERT_TRUE(client.Connected());
  const std::string key = "s1";
  ASSERT_TRUE(client.Put(suts_LeaseBucket(stream), suts_LeaseKey(PartitionOf(key)), Lease("stager-a")));

  // The stager has every record once a direct query returns all of the key's.
  std::string direct;
  std::string err;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string out;
        const int status = Query(Direct(key), out, err);
        direct = out;
        return status == ExitedWith(0) && ReadLines(dir.File("query.out")).size() == kRecords / kKeys;
      },
      kRunSeconds, 20))
      << err << ReadFileText(dir.File("stager.err"));
  std::string routed;
  EXPECT_EQ(Query(Routed(key), routed, err), ExitedWith(0)) << err;
  EXPECT_EQ(routed, direct) << err;

  input.Close();
  ASSERT_TRUE(feed->Wait(kRunSeconds));
  ASSERT_TRUE(stager->Wait(kRunSeconds));
  EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << ReadFileText(dir.File("stager.err"));
}

TEST_F(NatsQueryTest, PartitionWithoutAUsableOwnerIsAClearError) {
  ASSERT_TRUE(cluster.Ready());
  ASSERT_NO_FATAL_FAILURE(CreateStream());
  NatsTestClient client(cluster.Urls());
  ASSERT_TRUE(client.Connected());
  // Keys of three different partitions: one without an entry, one whose entry names no owner, one whose
  // query= line is not HOST:QPORT1:QPORT2.
  std::vector<std::string> keys;
  std::vector<uint32_t> used;
  for (int i = 0; keys.size() < 3 && i < 100; ++i) {
    const std::string key = "k" + std::to_string(i);
    const uint32_t partition = PartitionOf(key);
    if (std::find(used.begin(), used.end(), partition) != used.end()) continue;
    keys.push_back(key);
    used.push_back(partition);
  }
  ASSERT_EQ(keys.size(), 3u);
  const std::string bucket = suts_LeaseBucket(stream);
  ASSERT_TRUE(client.Put(bucket, suts_LeaseKey(used[1]), "query=127.0.0.1:1:2\n"));
  ASSERT_TRUE(client.Put(bucket, suts_LeaseKey(used[2]), "owner=stager-b\nquery=127.0.0.1:x:2\n"));
  const std::string missingStream = FreshStreamName();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {Routed(keys[0]), "stager-query: no stager owns partition " + std::to_string(used[0]) + " of stream " + stream +
                            ": the lease bucket " + bucket + " has no entry " + suts_LeaseKey(used[0])},
      {Routed(keys[1]), "stager-query: no stager owns partition " + std::to_string(used[1]) + " of stream " + stream +
                            ": the entry " + suts_LeaseKey(used[1]) + " in " + bucket + " names no owner"},
      {Routed(keys[2]), "(owner stager-b) has no query=HOST:QPORT1:QPORT2 line that can be used"},
      {{SpecPath(), "--nats", cluster.Urls(), "--stream", missingStream, "s1", "0", "1"},
       "stager-query: there is no stream " + missingStream},
      {{SpecPath(), "--nats", cluster.Urls(), "s1", "0", "1"}, "stager-query: --nats needs --stream NAME"},
      {{SpecPath(), "--nats", cluster.Urls(), "--stream", stream, "127.0.0.1", "1", "2", "s1", "0", "1"},
       "expected SPECFILE KEY FROM TO with --nats"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string out;
    std::string err;
    EXPECT_EQ(Query(c.args, out, err), ExitedWith(2)) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(out, "");
  }
}

}  // namespace
