// End-to-end runs of acknowledged feeds (--feed-acks) through the real program on loopback, with a raw
// feeder socket: the acknowledgement's bytes, the count after many frames with refused records among
// them, acknowledgements that wait for the sync of the records they count, and the second connection
// left unwritten without the option.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stager_e2e.h"

namespace {

constexpr size_t kAckBytes = 16;  // length 12, type 5, the count

// Reads up to want bytes from sock, until they have come, the connection ends or timeoutSeconds pass.
std::vector<unsigned char> ReadSome(int sock, size_t want, int timeoutSeconds = kRunTimeoutSeconds) {
  std::vector<unsigned char> got;
  const double deadline = MonotonicSeconds() + timeoutSeconds;
  while (got.size() < want && MonotonicSeconds() < deadline) {
    pollfd entry = {sock, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    unsigned char buffer[4096];
    const ssize_t n = recv(sock, buffer, std::min(sizeof buffer, want - got.size()), 0);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

// The counts of the acknowledgements in bytes, which must be whole acknowledgements.
std::vector<uint64_t> AckCounts(const std::vector<unsigned char>& bytes) {
  EXPECT_EQ(bytes.size() % kAckBytes, 0u);
  std::vector<uint64_t> counts;
  for (size_t at = 0; at + kAckBytes <= bytes.size(); at += kAckBytes) {
    const std::vector<unsigned char> head(bytes.begin() + static_cast<long>(at),
                                          bytes.begin() + static_cast<long>(at) + 8);
    EXPECT_EQ(head, (std::vector<unsigned char>{0, 0, 0, 0x0C, 0, 0, 0, 5})) << "acknowledgement at " << at;
    uint64_t count = 0;
    for (size_t i = 8; i < kAckBytes; ++i) count = count << 8 | bytes[at + i];
    counts.push_back(count);
  }
  return counts;
}

// A record of the ticks spec whose key, a string64 of length 0, is not well formed: the stager refuses
// it and decodes on (key, time, volume, price, flags).
const std::vector<unsigned char> kRefusedRecord(4 + 8 + 8 + 8 + 4, 0);

// Appends record to frame, a whole frame, and corrects the frame's length.
void AppendRecord(std::vector<unsigned char>& frame, const std::vector<unsigned char>& record) {
  frame.insert(frame.end(), record.begin(), record.end());
  const uint32_t length = static_cast<uint32_t>(frame.size() - 4);
  for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<unsigned char>(length >> (24 - 8 * i));
}

class StagerFeedAcks : public StagerEndToEnd {
 protected:
  void Start(const std::vector<std::string>& options) {
    sink = std::make_unique<SinkProcess>(dir, "sink", spec, std::vector<std::string>{"--exit-on-close"});
    recovery = dir.MakeSubdir("recovery");
    stager =
        StartStager(dir, "stager", spec, recovery, sink->Port1(), sink->Port2(), ports, kWindowSeconds, "", options);
  }
  std::string Err() const { return ReadFileText(dir.File("stager.err")); }
  // The end of a run whose one feeder has closed: everything shipped, status 0.
  void ExpectCleanEnd(size_t shipped) {
    ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << Err();
    ASSERT_TRUE(sink->Process().Wait(kRunTimeoutSeconds));
    EXPECT_EQ(ReadLines(sink->CsvPath()).size(), shipped);
  }

  StagerPorts ports;
  std::unique_ptr<SinkProcess> sink;
  std::string recovery;
  std::unique_ptr<ChildProcess> stager;
};

TEST_F(StagerFeedAcks, AcknowledgementBytesFollowTheFirstFrame) {
  Start({"--feed-acks"});
  OpenFeed feed(ports);
  feed.Send(MakeRecords(3, 2, 10));
  EXPECT_EQ(ReadSome(feed.Sock2(), kAckBytes),
            (std::vector<unsigned char>{0, 0, 0, 0x0C, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 3}));
  // By then the three records are in the recovery file.
  EXPECT_EQ(RecordsInDirectory(recovery).size(), 3u);
  feed.Close();
  ExpectCleanEnd(3);
}

// After many frames, some of them holding refused records, the last acknowledgement before the second
// connection ends counts exactly the records logged; the counts never go down. With and without
// serve mode, and with syncs (the acknowledgement comes after the sync that covers its records).
TEST_F(StagerFeedAcks, LastAcknowledgementCountsEveryLoggedRecord) {
  const struct Case {
    const char* label;
    std::vector<std::string> options;
  } cases[] = {
      {"one feeder", {"--feed-acks"}},
      {"serve mode", {"--feed-acks", "--serve"}},
      {"synced", {"--feed-acks", "--sync-interval", "0"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir caseDir;
    StagerPorts casePorts;
    SinkProcess caseSink(caseDir, "sink", spec, {"--exit-on-close"});
    const std::string caseRecovery = caseDir.MakeSubdir("recovery" + std::to_string(++run));
    auto caseStager = StartStager(caseDir, "stager", spec, caseRecovery, caseSink.Port1(), caseSink.Port2(), casePorts,
                                  kWindowSeconds, "", c.options);
    OpenFeed feed(casePorts);
    const int frames = 200;
    const int perFrame = 50;
    uint64_t good = 0;
    for (int f = 0; f < frames; ++f) {
      std::vector<std::string> lines = MakeRecords(perFrame, 7, 10);
      for (std::string& line : lines) line = "k" + std::to_string(f) + line;
      good += static_cast<uint64_t>(perFrame);
      std::vector<unsigned char> frame = feed.FrameOf(lines);
      // Every tenth frame ends with a record whose key is a string of length 0, which is refused.
      if (f % 10 == 0) AppendRecord(frame, kRefusedRecord);
      feed.SendBytes(frame);
    }
    // The feeder ends its sending; the stager acknowledges what it logged, then closes the pair.
    feed.ShutdownWrite();
    const std::vector<uint64_t> counts = AckCounts(ReadSome(feed.Sock2(), SIZE_MAX));
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), good);
    for (size_t i = 1; i < counts.size(); ++i) EXPECT_LE(counts[i - 1], counts[i]) << "acknowledgement " << i;
    if (c.options.back() == "--serve") caseStager->Kill(SIGTERM);
    ASSERT_TRUE(caseStager->Wait(kRunTimeoutSeconds));
    const std::string err = ReadFileText(caseDir.File("stager.err"));
    EXPECT_TRUE(ExitedWith(caseStager->Status(), 0)) << err;
    ASSERT_TRUE(caseSink.Process().Wait(kRunTimeoutSeconds));
    EXPECT_EQ(ReadLines(caseSink.CsvPath()).size(), good);
  }
}

// A sync that fails is an internal error: the process ends without acknowledging the records the sync
// was to cover.
TEST_F(StagerFeedAcks, NoAcknowledgementWithoutItsSync) {
  sink = std::make_unique<SinkProcess>(dir, "sink", spec, std::vector<std::string>{"--exit-on-close"});
  recovery = dir.MakeSubdir("recovery");
  setenv("STAGER_FAULTS", "fsync:1:EIO:from-then", 1);
  const std::vector<std::string> args = {"--feed-acks",
                                         "--sync-interval",
                                         "0",
                                         spec,
                                         recovery,
                                         "127.0.0.1",
                                         std::to_string(sink->Port1()),
                                         std::to_string(sink->Port2()),
                                         std::to_string(ports.data1),
                                         std::to_string(ports.data2),
                                         std::to_string(kWindowSeconds),
                                         std::to_string(ports.query1),
                                         std::to_string(ports.query2)};
  ChildProcess faulty(BuiltProgram("stager-faulty"), args, dir.File("stager.out"), dir.File("stager.err"));
  unsetenv("STAGER_FAULTS");
  ASSERT_TRUE(WaitForFileText(dir.File("stager.err"), kReadyLine, kRunTimeoutSeconds)) << Err();
  OpenFeed feed(ports);
  feed.Send(MakeRecords(5, 2, 10));
  EXPECT_EQ(ReadSome(feed.Sock2(), kAckBytes), std::vector<unsigned char>{});
  ASSERT_TRUE(faulty.Wait(kRunTimeoutSeconds));
  EXPECT_FALSE(ExitedWith(faulty.Status(), 0));
  EXPECT_NE(Err().find("could not be synced to stable storage"), std::string::npos) << Err();
}

// Without --feed-acks the stager never writes to the second data connection, in either mode.
TEST_F(StagerFeedAcks, WithoutTheOptionNothingIsWrittenToTheSecondConnection) {
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"--serve"}}) {
    SCOPED_TRACE(options.empty() ? "one feeder" : "serve mode");
    ScratchDir caseDir;
    StagerPorts casePorts;
    SinkProcess caseSink(caseDir, "sink", spec, {"--exit-on-close"});
    const std::string caseRecovery = caseDir.MakeSubdir("recovery");
    auto caseStager = StartStager(caseDir, "stager", spec, caseRecovery, caseSink.Port1(), caseSink.Port2(), casePorts,
                                  kWindowSeconds, "", options);
    OpenFeed feed(casePorts);
    for (int f = 0; f < 20; ++f) feed.Send(MakeRecords(100, 7, 10));
    feed.ShutdownWrite();
    if (!options.empty()) {
      ASSERT_TRUE(WaitForFileText(caseDir.File("stager.err"), "ended: the feeder closed; 2000 records logged",
                                  kRunTimeoutSeconds));
      caseStager->Kill(SIGTERM);
    }
    // The stager closes the pair when the feed ends; nothing came before the end.
    EXPECT_EQ(ReadSome(feed.Sock2(), 1), std::vector<unsigned char>{});
    ASSERT_TRUE(caseStager->Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(caseStager->Status(), 0)) << ReadFileText(caseDir.File("stager.err"));
    ASSERT_TRUE(caseSink.Process().Wait(kRunTimeoutSeconds));
    EXPECT_EQ(ReadLines(caseSink.CsvPath()).size(), 2000u);
  }
}

}  // namespace
