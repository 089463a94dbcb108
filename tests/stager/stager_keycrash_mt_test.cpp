// Crash tests of the replay: the stager is killed (SIGKILL) at random moments while every record brings
// a new key, so that the kill often falls while a key record is written; half of the rounds also cut
// the key file inside its last record, as a torn write leaves it. Each crashed directory is replayed:
// the replay never aborts, and every record of the logged range reaches the ship host. A directory
// damaged by hand shows that every intact record is replayed and the summary names what was skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "peer_frame.h"
#include "peer_record.h"
#include "peer_socket.h"
#include "recovery_bytes.h"
#include "scratch_dir.h"
#include "stager_e2e.h"
#include "stager_run.h"
#include "uts_tsspec.h"
#include "wait_clock.h"

namespace {

constexpr int kRounds = 10;
constexpr int kRecordsPerFrame = 50;
constexpr int kMaxRecords = 20000;

// The i-th record of a round: a key never seen before, all in one bucket so that nothing ships
// before the kill and the log keeps every record.
std::vector<std::string> Fields(int round, int i) {
  return {"new-key-" + std::to_string(round) + "-" + std::to_string(i), std::to_string(kStartMicros + i),
          std::to_string(i), std::to_string(i) + ".5", std::to_string(i % 7)};
}

std::string Csv(const std::vector<std::string>& fields) {
  std::string line;
  for (const std::string& field : fields) line += (line.empty() ? "" : ",") + field;
  return line;
}

long FileSize(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

// Feeds new-key records frame by frame until the key file has grown to killAtBytes, then kills the
// stager while the records sent so far are still being filed. Returns how many records were sent.
int FeedAndKill(const ScratchDir& dir, const suts_tsspec& spec, int round, const std::string& crashed,
                long killAtBytes) {
  SinkProcess stuck(dir, "stuck" + std::to_string(round), SpecPath(), {"--read-delay-ms", "3600000"});
  StagerPorts ports;
  auto stager = StartStager(dir, "crash" + std::to_string(round), SpecPath(), crashed, stuck.Port1(), stuck.Port2(),
                            ports, kWindowSeconds);
  std::string error;
  const int sock1 = PeerConnect("127.0.0.1", ports.data1, error);
  const int sock2 = PeerConnect("127.0.0.1", ports.data2, error);
  EXPECT_GE(sock1, 0) << error;
  EXPECT_GE(sock2, 0) << error;
  int sent = 0;
  while (sent < kMaxRecords && FileSize(crashed + "/KeyFile") < killAtBytes) {
    PeerBuffer frame;
    const size_t start = PeerBeginFrame(frame);
    for (int i = 0; i < kRecordsPerFrame; ++i, ++sent) {
      std::vector<std::string> fields = Fields(round, sent);
      EXPECT_TRUE(PeerAppendRecordFromCsv(frame, spec, fields, fields.size(), error)) << error;
    }
    PeerEndFrame(frame, start);
    if (!PeerSendAll(sock1, frame.Data(), frame.Size(), error)) break;
  }
  // The socket buffers can take the whole feed before the organizer has filed a key: the kill waits
  // until the key file has reached its size, which the records sent always bring it to.
  EXPECT_TRUE(WaitUntil([&] { return FileSize(crashed + "/KeyFile") >= killAtBytes; }, kRunTimeoutSeconds, 1));
  stager->Kill(SIGKILL);
  EXPECT_TRUE(stager->Wait(kRunTimeoutSeconds));
  EXPECT_TRUE(WIFSIGNALED(stager->Status()));
  close(sock1);
  close(sock2);
  return sent;
}

// Replays crashed into a fresh directory with a live ship host; returns the records shipped, and the
// replay's standard error in err when it is not null.
std::vector<std::string> Replay(const ScratchDir& dir, int round, const std::string& crashed,
                                std::string* err = nullptr) {
  StagerPorts ports;
  const ReplayResult replay = ReplayRun(dir, "replay" + std::to_string(round), SpecPath(), crashed, ports);
  if (err != nullptr) *err = replay.stagerErr;
  return replay.shipped;
}

TEST(StagerKeyFileCrash, KilledWhileNewKeysArriveEveryLoggedRecordIsReplayed) {
  ScratchDir dir;
  suts_tsspec spec{};
  ASSERT_EQ(spec.Init(SpecPath().c_str()), 0);
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string crashed = dir.MakeSubdir("crashed" + std::to_string(round));
    // A key record of this feed takes about 24 bytes: kill somewhere in the first few thousand keys.
    const long killAt = std::uniform_int_distribution<long>(24, 24L * 4000)(random);
    const int sent = FeedAndKill(dir, spec, round, crashed, killAt);
    const long keyFileSize = FileSize(crashed + "/KeyFile");
    ASSERT_GT(keyFileSize, 0);
    if (round % 2 == 1) {
      // What a torn write of the last key record leaves: its first bytes only.
      const long cut = std::uniform_int_distribution<long>(1, 20)(random);
      ASSERT_EQ(truncate((crashed + "/KeyFile").c_str(), keyFileSize - cut), 0);
    }

    // The logged range: the records the log holds, which are the first ones fed, in order.
    const std::vector<std::string> logged = RecordsInDirectory(crashed);
    ASSERT_LE(logged.size(), static_cast<size_t>(sent));
    for (size_t i = 0; i < logged.size(); ++i) ASSERT_EQ(logged[i], Csv(Fields(round, static_cast<int>(i)))) << i;

    const std::vector<std::string> shipped = Replay(dir, round, crashed);
    const std::multiset<std::string> shippedSet(shipped.begin(), shipped.end());
    for (const std::string& record : logged) EXPECT_EQ(shippedSet.count(record), 1u) << record;
    EXPECT_EQ(shipped.size(), logged.size());
  }
  spec.Clear();
}

// A directory with a file cut inside a record, a directory in place of a file and a key file whose last
// record was cut: the replay ships every record of the intact files and the complete records of the cut
// one, and its summary line says what it passed over.
TEST(StagerKeyFileCrash, ReplayOfADamagedDirectoryShipsEveryIntactRecordAndNamesWhatItSkipped) {
  ScratchDir dir;
  const std::string crashed = dir.MakeSubdir("damaged");
  auto row = [](long i) {
    return Record(kStartMicros + i, Str("k" + std::to_string(i)),
                  HostBytes<int64_t>(i) + HostBytes<double>(i + 0.5) + HostBytes<int32_t>(static_cast<int32_t>(i % 7)));
  };
  auto csv = [](long i) {
    return "k" + std::to_string(i) + "," + std::to_string(kStartMicros + i) + "," + std::to_string(i) + "," +
           std::to_string(i) + ".5," + std::to_string(i % 7);
  };
  const std::string cutRecord = row(3);
  dir.WriteFile("damaged/F1", row(1) + row(2));
  dir.WriteFile("damaged/F2", cutRecord.substr(0, cutRecord.size() - 5));
  dir.MakeSubdir("damaged/F3");
  dir.WriteFile("damaged/F4", row(4) + row(5));
  std::string keys;
  for (long i = 1; i <= 5; ++i) {
    keys += KeyRecord("k" + std::to_string(i));
  }
  dir.WriteFile("damaged/KeyFile", keys.substr(0, keys.size() - 2));

  std::string err;
  const std::vector<std::string> shipped = Replay(dir, 0, crashed, &err);
  EXPECT_EQ(std::multiset<std::string>(shipped.begin(), shipped.end()),
            (std::multiset<std::string>{csv(1), csv(2), csv(4), csv(5)}));
  const std::string summary = "TMain: Replay done: 4 records from " + crashed + " in ";
  const size_t at = err.find(summary);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(
      line.find(" s, " + std::to_string(cutRecord.size() - 5) + " bytes skipped (F2 from offset 0, F3 a directory)"),
      std::string::npos)
      << line;
  EXPECT_NE(err.find("ends inside its last key record"), std::string::npos) << err;
}

}  // namespace
