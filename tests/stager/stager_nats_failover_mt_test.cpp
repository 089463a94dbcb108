// End-to-end runs of the NATS intake on a three-node cluster of the test's own: stagers that own
// partitions of a fresh stream and a standby, fed by stager-feed --nats, shipping with acknowledged
// passes to stager-sink. An owner killed in the middle, a server killed and restarted, and an owner
// paused past its lease: every record fed lands exactly once, the standby takes the dead owner's
// partitions within the lease expiry and a few seconds, and a paused owner ships nothing of what was
// fed after its lease ran out.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "http_peers.h"
#include "nats_cluster.h"
#include "scratch_dir.h"
#include "sink_store.h"
#include "stager_run.h"
#include "uts_natslease.h"
#include "uts_partition.h"
#include "wait_clock.h"

namespace {

constexpr int kRunTimeoutSeconds = 300;
constexpr int kWindowSeconds = 4;  // buckets of one second of record time
constexpr long kStartMicros = 1700000000000000L;
// The lease expiry, and what the standby may take beyond it to notice and take a lease over: a read
// every second, a take-over write, a consumer to make, and a loaded machine.
constexpr double kLeaseExpirySeconds = 20;
constexpr double kTakeOverSlackSeconds = 6;
constexpr int kFencedStatus = 4;
// The stream that holds a key-value bucket is the bucket's name after this prefix.
constexpr char kBucketStreamPrefix[] = "KV_";
// A sanitized build runs the stagers ten times slower or more: the million-record run takes minutes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A stager-sink on free ports with acknowledged passes, storing where storeArgs say.
std::unique_ptr<SinkProcess> StartSink(const ScratchDir& dir, const std::string& name,
                                       const std::vector<std::string>& storeArgs) {
  return std::make_unique<SinkProcess>(dir, name, SpecPath(), std::vector<std::string>{"--ack", "--exit-on-close"},
                                       storeArgs);
}

// One stager of the run: its sink, its process, and a metrics port to see how far it has read.
struct Member {
  std::string name;
  std::unique_ptr<SinkProcess> sink;
  std::unique_ptr<ChildProcess> stager;
  std::unique_ptr<PortLease> metricsPort;
  std::unique_ptr<StagerPorts> ports;
  std::string Err(const ScratchDir& dir) const { return ReadFileText(dir.File(name + ".err")); }
};

class NatsIntake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SinkStore::StartServer(); }
  static void TearDownTestSuite() { SinkStore::StopServer(); }

  void SetUp() override {
    cluster = std::make_unique<NatsCluster>(dir);
    ASSERT_TRUE(cluster->Ready());
    stream = FreshStreamName();
  }

  // Creates the stream with P partitions through the producer, as an operator would. A loaded machine
  // may time the creation out while the cluster places its first streams; a create is idempotent,
  // so it is tried again a few times.
  void CreateStream(int partitions) {
    constexpr int kTries = 5;
    for (int attempt = 1;; ++attempt) {
      ChildProcess create(BuiltProgram("stager-feed"),
                          {SpecPath(), "--nats", cluster->Urls(), "--stream", stream, "--partitions",
                           std::to_string(partitions), "--create-stream", "--synthetic", "0", "--quiet"},
                          dir.File("create.out"), dir.File("create.err"));
      ASSERT_TRUE(create.Wait(kRunTimeoutSeconds));
      if (ExitedWith(create.Status(), 0)) return;
      ASSERT_LT(attempt, kTries) << ReadFileText(dir.File("create.err"));
    }
  }

  // A producer of records series s<first> .. s<first + series - 1>, count records from startMicros on,
  // each series' records in rising time.
  std::unique_ptr<ChildProcess> StartProducer(const std::string& name, long count, long series, long startMicros,
                                              long stepMicros) {
    return std::make_unique<ChildProcess>(
        BuiltProgram("stager-feed"),
        std::vector<std::string>{SpecPath(), "--nats", cluster->Urls(), "--stream", stream, "--synthetic",
                                 std::to_string(count), "--series", std::to_string(series), "--start",
                                 std::to_string(startMicros), "--step", std::to_string(stepMicros), "--quiet"},
        dir.File(name + ".out"), dir.File(name + ".err"));
  }
  void ExpectProduced(ChildProcess& producer, const std::string& name) {
    ASSERT_TRUE(producer.Wait(kRunTimeoutSeconds)) << ReadFileText(dir.File(name + ".err"));
    EXPECT_TRUE(ExitedWith(producer.Status(), 0)) << ReadFileText(dir.File(name + ".err"));
  }

  // Starts a stager of the stream with the given role options, shipping to a sink that stores as
  // storeArgs say, and waits for its ready line.
  Member& StartMember(const std::string& name, int partitions, const std::vector<std::string>& role,
                      const std::vector<std::string>& storeArgs) {
    auto member = std::make_unique<Member>();
    member->name = name;
    member->sink = StartSink(dir, name + "-sink", storeArgs);
    member->metricsPort = std::make_unique<PortLease>();
    member->ports = std::make_unique<StagerPorts>();
    std::vector<std::string> options = {"--nats",
                                        cluster->Urls(),
                                        "--stream",
                                        stream,
                                        "--partitions",
                                        std::to_string(partitions),
                                        "--stager-id",
                                        name,
                                        "--bind",
                                        "127.0.0.1",
                                        "--ship-acks",
                                        "--metrics",
                                        std::to_string(member->metricsPort->Port())};
    options.insert(options.end(), role.begin(), role.end());
    member->stager = StartStager(dir, name, SpecPath(), dir.MakeSubdir(name + "-run"), member->sink->Port1(),
                                 member->sink->Port2(), *member->ports, kWindowSeconds, "", options);
    EXPECT_NE(member->Err(dir).find(kReadyLine), std::string::npos) << member->Err(dir);
    members.push_back(std::move(member));
    return *members.back();
  }

  // A figure of the member's metrics, or -1 when it cannot be read.
  double Metric(const Member& member, const std::string& series) const {
    const HttpReply reply = CurlGet(dir, member.metricsPort->Port(), "/metrics");
    return reply.status == 200 ? SampleValue(reply.body, series) : -1;
  }
  // The stream sequence of the last message of partition p, 0 when it has none.
  uint64_t LastSequence(int partition) const {
    NatsTestClient client(cluster->Urls());
    natsMsg* message = nullptr;
    const std::string subject = suts_PartitionSubject(stream, static_cast<uint32_t>(partition));
    if (!client.Connected() ||
        js_GetLastMsg(&message, client.JetStream(), stream.c_str(), subject.c_str(), nullptr, nullptr) != NATS_OK) {
      return 0;
    }
    const uint64_t sequence = natsMsg_GetSequence(message);
    natsMsg_Destroy(message);
    return sequence;
  }
  // The node that leads the stream name, -1 when none does or it cannot be read.
  int StreamLeader(const std::string& name) const {
    NatsTestClient client(cluster->Urls());
    return client.Connected() ? client.StreamLeaderNode(name) : -1;
  }
  // The floor in partition p's lease entry, 0 when it cannot be read.
  uint64_t Floor(int partition) const {
    NatsTestClient client(cluster->Urls());
    kvStore* kv = nullptr;
    kvEntry* entry = nullptr;
    suts_NatsLeaseValue value;
    const bool read = client.Connected() &&
                      js_KeyValue(&kv, client.JetStream(), suts_LeaseBucket(stream).c_str()) == NATS_OK &&
                      kvStore_Get(&entry, kv, suts_LeaseKey(static_cast<uint32_t>(partition)).c_str()) == NATS_OK &&
                      suts_ParseNatsLease(static_cast<const char*>(kvEntry_Value(entry)),
                                          static_cast<size_t>(kvEntry_ValueLen(entry)), value);
    kvEntry_Destroy(entry);
    kvStore_Destroy(kv);
    return read ? value.floor : 0;
  }
  // Waits until, for every partition, one of the live members has taken its last message (or a later
  // one: a server that just came back may answer for the stream with a copy that ends early).
  // Requires: every producer has ended.
  bool WaitCaughtUp(const std::vector<Member*>& live, int partitions) const {
    std::vector<uint64_t> last;
    for (int p = 0; p < partitions; ++p) last.push_back(LastSequence(p));
    return WaitUntil(
        [&] {
          for (int p = 0; p < partitions; ++p) {
            const std::string series = "stager_nats_taken_sequence{partition=\"" + std::to_string(p) + "\"}";
            bool taken = false;
            for (const Member* member : live) taken = taken || Metric(*member, series) >= static_cast<double>(last[p]);
            if (!taken) return false;
          }
          return true;
        },
        kRunTimeoutSeconds, 100);
  }
  // Waits until the member's standard error holds the line that it took partition p.
  bool WaitTaken(const Member& member, int partition, double timeoutSeconds) const {
    const std::string line = "TNats: Partition " + std::to_string(partition) + " taken:";
    return WaitUntil([&] { return member.Err(dir).find(line) != std::string::npos; }, timeoutSeconds, 20);
  }
  // Stops a member with SIGTERM; its orderly end ships everything it holds. Returns its wait status.
  int Stop(Member& member) const {
    member.stager->Kill(SIGTERM);
    EXPECT_TRUE(member.stager->Wait(kRunTimeoutSeconds)) << member.Err(dir);
    return member.stager->Status();
  }

  ScratchDir dir;
  std::unique_ptr<NatsCluster> cluster;
  std::string stream;
  std::vector<std::unique_ptr<Member>> members;
};

// Four partitions over two owners and a standby, two producers. Once the first owner has confirmed
// part of its partitions it is killed; the standby takes its partitions within the lease expiry and a
// few seconds, reading on after the floors the owner confirmed. Then the stream's leader is killed and comes
// back. The database holds every record fed exactly once, and the stream is purged.
TEST_F(NatsIntake, AKilledOwnerAndAKilledServerLoseNoRecordAndStoreNoneTwice) {
  constexpr int kPartitions = 4;
  constexpr long kPerProducer = kSanitized ? 100000 : 500000;  // a million records in all, unsanitized
  constexpr long kSeries = 64;
  // 100 microseconds between records of the two producers together: 100 s of record time, so that the
  // owners ship (and confirm) all through the run, not only at their end.
  constexpr long kStepMicros = 100;
  CreateStream(kPartitions);
  SinkStore store(kPostgres, dir, "ticks");
  ASSERT_TRUE(store.Ready()) << store.Error();
  Member& owner1 = StartMember("owner1", kPartitions, {"--own", "0,1"}, store.SinkArgs());
  Member& owner2 = StartMember("owner2", kPartitions, {"--own", "2,3"}, store.SinkArgs());
  for (int p = 0; p < kPartitions; ++p) ASSERT_TRUE(WaitTaken(p < 2 ? owner1 : owner2, p, kRunTimeoutSeconds));
  Member& standby = StartMember("standby", kPartitions, {"--standby"}, store.SinkArgs());

  // The two producers' records never meet: they take turns on the time line.
  auto producer1 = StartProducer("producer1", kPerProducer, kSeries, kStartMicros, 2 * kStepMicros);
  auto producer2 = StartProducer("producer2", kPerProducer, kSeries, kStartMicros + kStepMicros, 2 * kStepMicros);
  ASSERT_TRUE(WaitUntil([&] { return Floor(0) > 0 && Floor(1) > 0; }, kRunTimeoutSeconds, 50)) << owner1.Err(dir);
  owner1.stager->Kill(SIGKILL);
  ASSERT_TRUE(owner1.stager->Wait(kRunTimeoutSeconds));
  const double killedAt = MonotonicSeconds();
  ASSERT_TRUE(WaitTaken(standby, 0, kLeaseExpirySeconds + kTakeOverSlackSeconds)) << standby.Err(dir);
  ASSERT_TRUE(WaitTaken(standby, 1, kLeaseExpirySeconds + kTakeOverSlackSeconds)) << standby.Err(dir);
  EXPECT_LE(MonotonicSeconds() - killedAt, kLeaseExpirySeconds + kTakeOverSlackSeconds);
  // Not from the start: after what the dead owner had confirmed.
  for (int p = 0; p < 2; ++p) {
    const std::string line = "TNats: Partition " + std::to_string(p) + " taken: stream " + stream + " from sequence ";
    const std::string err = standby.Err(dir);
    const size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(atol(err.c_str() + at + line.size()), 1) << err;
  }

  // While the standby reads the taken partitions from their floors and the other owner reads on, the
  // stream's leader is killed: the server whose loss costs most. It is started again once the other two
  // have elected new leaders of the stream and of the lease bucket, as a supervisor's restart delay
  // would have it: nats-server 2.9.10 brought a leader that was killed and started again at once (within
  // 30 ms, before the others noticed it had gone) back with its copy of the stream emptied, elected it
  // leader again before it had caught up, and consumers on it passed over acknowledged messages
  // (docs/scale-out.md, "Known server fault").
  const int leader = StreamLeader(stream);
  ASSERT_GE(leader, 0);
  cluster->Kill(leader);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int streamLeader = StreamLeader(stream);
        const int bucketLeader = StreamLeader(kBucketStreamPrefix + suts_LeaseBucket(stream));
        return streamLeader >= 0 && streamLeader != leader && bucketLeader >= 0 && bucketLeader != leader;
      },
      kRunTimeoutSeconds, 100));
  ASSERT_TRUE(cluster->Restart(leader));
  ExpectProduced(*producer1, "producer1");
  ExpectProduced(*producer2, "producer2");
  ASSERT_TRUE(WaitCaughtUp({&owner2, &standby}, kPartitions)) << owner2.Err(dir) << standby.Err(dir);

  EXPECT_TRUE(ExitedWith(Stop(owner2), 0)) << owner2.Err(dir);
  EXPECT_TRUE(ExitedWith(Stop(standby), 0)) << standby.Err(dir);
  const long fed = 2 * kPerProducer;
  if (store.Value("SELECT count(*) FROM ticks") != std::to_string(fed)) {
    // Where the missing records are, to tell a lost message from a lost pass.
    for (const std::string& gap :
         store.Query("SELECT series, time, next - time FROM (SELECT series, time, lead(time) OVER (ORDER BY time) AS "
                     "next FROM ticks) AS t WHERE next - time > " +
                     std::to_string(kStepMicros) + " ORDER BY time LIMIT 20")) {
      ADD_FAILURE() << "gap after " << gap;
    }
    for (const Member* member : {&owner1, &owner2, &standby}) {
      std::string lines;
      std::istringstream err(member->Err(dir));
      for (std::string line; std::getline(err, line);) {
        if (line.find("TShp") == std::string::npos && line.find("TOrg") == std::string::npos) lines += line + "\n";
      }
      ADD_FAILURE() << member->name << ":\n" << lines;
    }
    ADD_FAILURE() << ReadFileText(dir.File("producer1.err")) << ReadFileText(dir.File("producer2.err"));
  }
  EXPECT_EQ(store.Value("SELECT count(*) FROM ticks"), std::to_string(fed));
  EXPECT_EQ(store.Value("SELECT count(*) FROM (SELECT DISTINCT series, time FROM ticks) AS pairs"),
            std::to_string(fed));
  // Every step of the fed time line once: the first and last times, and no two rows on one step.
  EXPECT_EQ(store.Value("SELECT min(time) FROM ticks"), std::to_string(kStartMicros));
  EXPECT_EQ(store.Value("SELECT max(time) FROM ticks"), std::to_string(kStartMicros + (fed - 1) * kStepMicros));
  EXPECT_EQ(store.Value("SELECT count(DISTINCT time) FROM ticks"), std::to_string(fed));
  for (const Member* member : {&owner2, &standby}) {
    EXPECT_EQ(member->Err(dir).find("Lease lost"), std::string::npos) << member->Err(dir);
  }
  // Confirmed messages are purged: after the orderly ends, the stream keeps only what lies above the
  // lowest final floor, the last few messages of the other partitions (of well over a thousand).
  NatsTestClient client(cluster->Urls());
  const int64_t left = client.StreamMessages(stream);
  EXPECT_GE(left, 0);
  EXPECT_LT(left, 16 * kPartitions);
}

// The records of one member's CSV sink: (series, time) in the order they were shipped.
std::vector<std::pair<std::string, long>> ShippedRecords(const std::string& csvPath) {
  std::vector<std::pair<std::string, long>> records;
  for (const std::string& line : ReadLines(csvPath)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    records.emplace_back(line.substr(0, comma), atol(line.c_str() + comma + 1));
  }
  return records;
}

// An owner paused past its lease: the standby takes its partitions; what is fed afterwards reaches the
// standby only; the owner, once it runs again, finds its lease gone, ships nothing more and ends with
// the fenced status. Every record fed is shipped by one or the other, each owner's in time order per key.
TEST_F(NatsIntake, APausedOwnerShipsNothingFedAfterItsLeaseRanOut) {
  constexpr int kPartitions = 2;
  constexpr long kPerBatch = 20000;
  constexpr long kSeries = 16;
  // Two seconds of record time per batch: the owner ships part of the first before it is paused.
  constexpr long kStepMicros = 100;
  CreateStream(kPartitions);
  Member& owner = StartMember("owner", kPartitions, {"--own", "0,1"}, {"--output", dir.File("owner.csv")});
  for (int p = 0; p < kPartitions; ++p) ASSERT_TRUE(WaitTaken(owner, p, kRunTimeoutSeconds));
  Member& standby = StartMember("standby", kPartitions, {"--standby"}, {"--output", dir.File("standby.csv")});

  auto before = StartProducer("before", kPerBatch, kSeries, kStartMicros, kStepMicros);
  ExpectProduced(*before, "before");
  ASSERT_TRUE(WaitCaughtUp({&owner}, kPartitions)) << owner.Err(dir);
  owner.stager->Kill(SIGSTOP);
  for (int p = 0; p < kPartitions; ++p) {
    ASSERT_TRUE(WaitTaken(standby, p, kRunTimeoutSeconds)) << standby.Err(dir);
  }
  const long afterStart = kStartMicros + kPerBatch * kStepMicros;
  auto after = StartProducer("after", kPerBatch, kSeries, afterStart, kStepMicros);
  ExpectProduced(*after, "after");
  ASSERT_TRUE(WaitCaughtUp({&standby}, kPartitions)) << standby.Err(dir);

  owner.stager->Kill(SIGCONT);
  ASSERT_TRUE(owner.stager->Wait(kRunTimeoutSeconds)) << owner.Err(dir);
  EXPECT_TRUE(ExitedWith(owner.stager->Status(), kFencedStatus)) << owner.Err(dir);
  EXPECT_NE(owner.Err(dir).find("TNats: Lease lost: partition "), std::string::npos) << owner.Err(dir);
  EXPECT_NE(owner.Err(dir).find("TMain: Fenced: "), std::string::npos) << owner.Err(dir);
  EXPECT_TRUE(ExitedWith(Stop(standby), 0)) << standby.Err(dir);

  std::map<std::pair<std::string, long>, int> seen;
  for (const std::string name : {"owner", "standby"}) {
    SCOPED_TRACE(name);
    std::map<std::string, long> lastTime;
    for (const auto& record : ShippedRecords(dir.File(name + ".csv"))) {
      auto last = lastTime.find(record.first);
      if (last != lastTime.end()) {
        EXPECT_LT(last->second, record.second) << record.first;
      }
      lastTime[record.first] = record.second;
      if (name == std::string("owner")) {
        EXPECT_LT(record.second, afterStart) << "the fenced owner shipped a record fed after its lease ran out";
      }
      ++seen[record];
    }
  }
  // Each record at least once; a record twice only when the owner shipped it and the standby, reading
  // from the last floor the owner wrote, again.
  EXPECT_EQ(seen.size(), static_cast<size_t>(2 * kPerBatch));
}

// A consumer reads the copy of the stream on its own server and begins at that copy's first message
// when the one asked for is not in it. Here the copy lacks the messages after the floor because they
// were purged (as a server that came back without its copy would lack them): the next owner says that
// its consumer would begin after them, and takes nothing rather than pass over them without a sign.
TEST_F(NatsIntake, AConsumerThatWouldPassOverMessagesIsNeverReadFrom) {
  constexpr long kPerBatch = 2000;
  constexpr long kSeries = 4;
  constexpr long kStepMicros = 100;
  CreateStream(1);
  Member& first = StartMember("first", 1, {"--own", "0"}, {"--output", dir.File("first.csv")});
  ASSERT_TRUE(WaitTaken(first, 0, kRunTimeoutSeconds));
  auto taken = StartProducer("taken", kPerBatch, kSeries, kStartMicros, kStepMicros);
  ExpectProduced(*taken, "taken");
  ASSERT_TRUE(WaitCaughtUp({&first}, 1)) << first.Err(dir);
  EXPECT_TRUE(ExitedWith(Stop(first), 0)) << first.Err(dir);

  // Fed while no stager runs, then purged: the stream now begins after the first owner's floor.
  auto passedOver =
      StartProducer("passed-over", kPerBatch, kSeries, kStartMicros + kPerBatch * kStepMicros, kStepMicros);
  ExpectProduced(*passedOver, "passed-over");
  {
    NatsTestClient client(cluster->Urls());
    ASSERT_TRUE(client.Connected());
    ASSERT_EQ(js_PurgeStream(client.JetStream(), stream.c_str(), nullptr, nullptr), NATS_OK);
  }
  auto later = StartProducer("later", kPerBatch, kSeries, kStartMicros + 2 * kPerBatch * kStepMicros, kStepMicros);
  ExpectProduced(*later, "later");

  // Once the first owner's lease has run out, the next takes the partition and tries its consumer
  // twice: never read from, it ships nothing.
  Member& next = StartMember("next", 1, {"--own", "0"}, {"--output", dir.File("next.csv")});
  const std::string refused = "TNats: reading " + suts_PartitionSubject(stream, 0) + " from sequence ";
  const std::string why = "cannot start: its consumer begins after sequence ";
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string err = next.Err(dir);
        const size_t once = err.find(why);
        return once != std::string::npos && err.find(why, once + 1) != std::string::npos;
      },
      kRunTimeoutSeconds, 50))
      << next.Err(dir);
  EXPECT_NE(next.Err(dir).find(refused), std::string::npos) << next.Err(dir);
  EXPECT_TRUE(ExitedWith(Stop(next), 0)) << next.Err(dir);
  EXPECT_EQ(ShippedRecords(dir.File("next.csv")).size(), 0u);
  EXPECT_EQ(ShippedRecords(dir.File("first.csv")).size(), static_cast<size_t>(kPerBatch));
}

}  // namespace
