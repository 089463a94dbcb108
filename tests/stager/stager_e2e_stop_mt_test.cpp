// End-to-end runs of the stager's stops and failures, the stager a child process on loopback: stop
// signals with the feed open, before any feeder and during a replay, a second signal during a slow final
// ship, a kill after a pause in the feed, a ship host that goes away, and a second feeder. Each checks
// that no accepted record is lost and that the exit status tells what happened.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stager_e2e.h"
#include "uts_stgrecovery.h"
#include "wait_clock.h"

namespace {

// Waits up to the run time-out until the file holds needle.
bool WaitForLine(const std::string& path, const std::string& needle) {
  return WaitForFileText(path, needle, kRunTimeoutSeconds);
}

// The records of MakeRecords written straight into a recovery directory, as a run that was killed
// would have left them, with the key file of their keys.
void WriteOldRun(const std::string& directory, int count, int keys, long stepMicros) {
  {
    suts_StgRecovery writer(directory.c_str());
    for (int i = 0; i < count; ++i) {
      const std::string key = "s" + std::to_string(i % keys);
      sutl_RawBytefield keyField{};
      keyField.Allocate(static_cast<int32_t>(key.size() + 1));
      memcpy(keyField.Data(), key.c_str(), key.size() + 1);
      const int64_t volume = i;
      const double price = i + 0.25;
      const int32_t flags = i % 1000;
      unsigned char bytes[20];
      memcpy(bytes, &volume, 8);
      memcpy(bytes + 8, &price, 8);
      memcpy(bytes + 16, &flags, 4);
      sutl_RawBytefield value{};
      value.Allocate(sizeof bytes);
      // One copy through the heap pointer: gcc's bounds check cannot tell that a 20-byte field is
      // never the inline storage, and warned on the three copies through Data().
      memcpy(value.HeapBytes(), bytes, sizeof bytes);
      writer.LogRecord(kStartMicros + i * stepMicros, keyField, value);
      keyField.Free();
      value.Free();
    }
    writer.Terminate();
  }
  FILE* keyFile = fopen((directory + "/KeyFile").c_str(), "wb");
  ASSERT_NE(keyFile, nullptr);
  const std::string bytes = KeyFileOf(keys);
  fwrite(bytes.data(), 1, bytes.size(), keyFile);
  fclose(keyFile);
}

// The number N of the stager's "TMain: Replay stopped: N records" line, printed instead of the
// replay-done line when a stop cut the replay short, or -1 without one.
long StoppedReplayCount(const std::string& err) {
  const size_t at = err.find("TMain: Replay stopped: ");
  long n = -1;
  if (at != std::string::npos) sscanf(err.c_str() + at, "TMain: Replay stopped: %ld records", &n);
  return n;
}

TEST_F(StagerEndToEnd, StopSignalShipsEveryAcceptedRecordOnceAndLeavesOnlyTheKeyFile) {
  const struct Case {
    const char* label;
    int signal;
    bool feed;  // whether a feeder connects and sends before the signal
  } cases[] = {
      {"SIGTERM with the feed open", SIGTERM, true},
      {"SIGINT with the feed open", SIGINT, true},
      {"SIGTERM before any feeder", SIGTERM, false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "stager" + std::to_string(++run);
    std::vector<std::string> fed = c.feed ? MakeRecords(3000, 40, 2000) : std::vector<std::string>{};
    SinkProcess sink(dir, name + "-sink", spec, {"--exit-on-close"});
    const std::string recovery = dir.MakeSubdir(name);
    StagerPorts ports;
    auto stager = StartStager(dir, name, spec, recovery, sink.Port1(), sink.Port2(), ports, kWindowSeconds);
    std::unique_ptr<OpenFeed> feed;
    if (c.feed) {
      feed = std::make_unique<OpenFeed>(ports);
      feed->Send(fed);
      ASSERT_TRUE(WaitUntilAccepted(dir, ports, "s" + std::to_string((fed.size() - 1) % 40),
                                    kStartMicros + static_cast<long>(fed.size() - 1) * 2000));
    }
    stager->Kill(c.signal);
    ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
    const std::string err = ReadFileText(dir.File(name + ".err"));
    EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << err;
    EXPECT_NE(err.find("Shutting down\n"), std::string::npos) << err;
    ASSERT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(sink.Process().Status(), 0)) << ReadFileText(sink.StderrPath());
    EXPECT_EQ(AsSet(ReadLines(sink.CsvPath())), AsSet(fed));
    EXPECT_EQ(DirectoryNames(recovery), std::vector<std::string>{"KeyFile"});
  }
}

TEST_F(StagerEndToEnd, StopSignalDuringAReplayEndsItAndTheOldDirectoryReplaysAgain) {
  const int count = 200000;
  const int keys = 100;
  const std::vector<std::string> records = MakeRecords(count, keys, 10);
  const std::string old = dir.MakeSubdir("old");
  WriteOldRun(old, count, keys, 10);
  ASSERT_EQ(RecordsInDirectory(old), records);
  {
    SinkProcess sink(dir, "sink", spec, {"--exit-on-close"});
    const std::string recovery = dir.MakeSubdir("stopped");
    StagerPorts ports;
    // The ready line comes just before the replay starts.
    auto stager = StartStager(dir, "stopped", spec, recovery, sink.Port1(), sink.Port2(), ports, kWindowSeconds, old);
    stager->Kill(SIGTERM);
    ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
    const std::string err = ReadFileText(dir.File("stopped.err"));
    EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << err;
    const long replayed = StoppedReplayCount(err);
    ASSERT_GE(replayed, 0) << err;
    EXPECT_EQ(err.find("TMain: Replay done: "), std::string::npos) << err;
    EXPECT_LT(replayed, count) << "the signal came after the replay";
    ASSERT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
    // The records replayed before the stop, each shipped once, and nothing else.
    EXPECT_EQ(AsSet(ReadLines(sink.CsvPath())),
              AsSet(std::vector<std::string>(records.begin(), records.begin() + replayed)));
    EXPECT_EQ(DirectoryNames(recovery), std::vector<std::string>{"KeyFile"});
  }
  EXPECT_EQ(RecordsInDirectory(old), records);
  EXPECT_EQ(AsSet(Replay(old).shipped), AsSet(records));
}

TEST_F(StagerEndToEnd, SecondSignalDuringASlowFinalShipEndsAtOnceWithTheLogKept) {
  // Records large enough that the final ship cannot fit in the socket buffers of a ship host that
  // never reads, all in one bucket, so that nothing is confirmed before the shutdown.
  const std::string notes = dir.WriteFile("notes.spec", "notes\nstring64 series\nstring64 note\n");
  const int count = 3000;
  std::vector<std::string> fed;
  for (int i = 0; i < count; ++i) {
    fed.push_back("n" + std::to_string(i % 10) + "," + std::to_string(kStartMicros + i) + "," +
                  std::string(4000, 'a' + i % 26) + std::to_string(i));
  }
  const std::string recovery = dir.MakeSubdir("recovery");
  SinkProcess stuck(dir, "stuck", notes, {"--read-delay-ms", "3600000"});
  StagerPorts ports;
  auto stager = StartStager(dir, "stager", notes, recovery, stuck.Port1(), stuck.Port2(), ports, kWindowSeconds);
  OpenFeed feed(ports, notes);
  for (int from = 0; from < count; from += 100) {
    feed.Send(std::vector<std::string>(fed.begin() + from, fed.begin() + from + 100));
  }
  ASSERT_TRUE(WaitUntilAccepted(dir, ports, "n9", kStartMicros + count - 1, notes));
  stager->Kill(SIGTERM);
  ASSERT_TRUE(WaitForLine(dir.File("stager.err"), "TOrg -> Termination received, shipping everything."));
  stager->Kill(SIGTERM);
  ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
  const std::string err = ReadFileText(dir.File("stager.err"));
  EXPECT_TRUE(WIFEXITED(stager->Status()) && WEXITSTATUS(stager->Status()) == 128 + SIGTERM) << err;
  EXPECT_NE(err.find("TMain: Second stop signal 15"), std::string::npos) << err;
  // The one records message never got through, so every record is still in the log.
  suts_tsspec logSpec{};
  ASSERT_EQ(logSpec.Init(notes.c_str()), 0);
  std::vector<std::string> logged;
  {
    suts_StgRecoveryPlayback playback(logSpec, recovery.c_str());
    suts_StgEntry entry;
    while (playback.QNext(entry) == 0) {
      logged.push_back(std::string(reinterpret_cast<const char*>(entry.key.Data())) + "," + std::to_string(entry.time));
      entry.key.Free();
      entry.value.Free();
    }
  }
  logSpec.Clear();
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i)
    expected.push_back("n" + std::to_string(i % 10) + "," + std::to_string(kStartMicros + i));
  EXPECT_EQ(logged, expected);
}

TEST_F(StagerEndToEnd, KillAfterAPauseInTheFeedLosesNoRecord) {
  const std::vector<std::string> fed = MakeRecords(100, 10, 1000);
  const std::string first = dir.MakeSubdir("first");
  {
    SinkProcess sink(dir, "sink", spec, {"--exit-on-close"});
    StagerPorts ports;
    auto stager = StartStager(dir, "stager", spec, first, sink.Port1(), sink.Port2(), ports, kWindowSeconds);
    OpenFeed feed(ports);
    feed.Send(fed);
    // The feed pauses with its connection open: the records reach the file without any shutdown.
    WaitUntil([&] { return RecordsInDirectory(first).size() >= fed.size(); }, kRunTimeoutSeconds, 10);
    EXPECT_EQ(RecordsInDirectory(first), fed);
    stager->Kill(SIGKILL);
    ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(WIFSIGNALED(stager->Status()));
  }
  EXPECT_EQ(AsSet(Replay(first).shipped), AsSet(fed));
}

TEST_F(StagerEndToEnd, ShipHostGoingAwayExitsWithStatus3AndAReplayShipsEveryAcceptedRecord) {
  // One bucket: the first record moves the window and makes the only pass the ship host takes.
  const std::vector<std::string> before = MakeRecords(100, 10, 10000);
  // Two buckets later: the next pass, which finds the ship host gone.
  std::vector<std::string> after;
  for (int i = 0; i < 200; ++i) after.push_back(Record(i, 10, kStartMicros + 2 * kBucketMicros + i * 20000L));
  std::vector<std::string> fed = before;
  fed.insert(fed.end(), after.begin(), after.end());
  const std::string first = dir.MakeSubdir("first");
  std::vector<std::string> shipped;
  {
    SinkProcess sink(dir, "sink", spec, {"--passes", "1"});
    StagerPorts ports;
    auto stager = StartStager(dir, "stager", spec, first, sink.Port1(), sink.Port2(), ports, kWindowSeconds);
    OpenFeed feed(ports);
    feed.Send(before);
    ASSERT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
    feed.Send(after);
    ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
    const std::string err = ReadFileText(dir.File("stager.err"));
    EXPECT_TRUE(ExitedWith(stager->Status(), 3)) << err;
    EXPECT_NE(err.find("TMain: Ship link lost: "), std::string::npos) << err;
    EXPECT_NE(err.find(" records stay unconfirmed in " + first + "; replay them by naming it as RecoverFromPath"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Shutting down"), std::string::npos) << err;
    shipped = ReadLines(sink.CsvPath());
  }
  EXPECT_TRUE(HasRecoveryFiles(first));
  const std::vector<std::string> replayed = Replay(first).shipped;
  shipped.insert(shipped.end(), replayed.begin(), replayed.end());
  // The receiver accepts the feed in order: what reached a ship host, repeats aside, is the feed up to
  // some record, which lies past the one that started the failing pass.
  const std::multiset<std::string> got = AsSet(shipped);
  size_t accepted = 0;
  while (accepted < fed.size() && got.count(fed[accepted]) > 0) ++accepted;
  EXPECT_GT(accepted, before.size());
  for (size_t i = accepted; i < fed.size(); ++i) EXPECT_EQ(got.count(fed[i]), 0u) << fed[i];
  const std::multiset<std::string> fedSet = AsSet(fed);
  for (const std::string& record : got) EXPECT_EQ(fedSet.count(record), 1u) << record;
}

TEST_F(StagerEndToEnd, SecondFeederIsRefusedWhileTheFirstRuns) {
  const std::vector<std::string> fed = MakeRecords(50, 5, 1000);
  SinkProcess sink(dir, "sink", spec, {"--exit-on-close"});
  const std::string recovery = dir.MakeSubdir("recovery");
  StagerPorts ports;
  auto stager = StartStager(dir, "stager", spec, recovery, sink.Port1(), sink.Port2(), ports, kWindowSeconds);
  {
    OpenFeed feed(ports);
    feed.Send(fed);
    ASSERT_TRUE(WaitUntilAccepted(dir, ports, "s4", kStartMicros + 49 * 1000));
    for (int port : {ports.data1, ports.data2}) {
      std::string error;
      const int second = PeerConnect("127.0.0.1", port, error);
      EXPECT_LT(second, 0) << "a second feeder got a connection to port " << port;
      if (second >= 0) close(second);
    }
  }
  ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
  EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << ReadFileText(dir.File("stager.err"));
  ASSERT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
  EXPECT_EQ(AsSet(ReadLines(sink.CsvPath())), AsSet(fed));
}

}  // namespace
