// End-to-end runs of the stager as a long-lived service (--serve) and with a bounded backlog
// (--max-backlog), through the real program, stager-feed and stager-sink on loopback: feeders at once
// and one after another, the end of one feed leaving the others running, a stop with feeders connected,
// and a ship host that stops reading until the feed is held back, then reads again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "stager_e2e.h"

namespace {

// The stager's lines for the start and the end of feed number n from address.
std::string FeedStartedLine(int n, const std::string& address) {
  return "TRcv: Feed " + std::to_string(n) + " from " + address + " started\n";
}
std::string FeedEndedLine(int n, const std::string& address, const std::string& why, long logged) {
  return "TRcv: Feed " + std::to_string(n) + " from " + address + " ended: " + why + "; " + std::to_string(logged) +
         " records logged\n";
}

// count records of feeder f over keys series of its own ("f<f>s<k>"), the i-th at start + i * step.
std::vector<std::string> FeederRecords(int f, int count, int keys, long start, long step) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    lines.push_back("f" + std::to_string(f) + Record(i, keys, start + i * step));
  }
  return lines;
}

// How often needle occurs in text.
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Whether the records of every key come in ascending time, in the order of lines.
bool InTimeOrderPerKey(const std::vector<std::string>& lines) {
  std::map<std::string, long> last;
  for (const std::string& line : lines) {
    const size_t comma = line.find(',');
    const std::string key = line.substr(0, comma);
    const long time = std::stol(line.substr(comma + 1));
    auto it = last.find(key);
    if (it != last.end() && time < it->second) return false;
    last[key] = time;
  }
  return true;
}

// stager-feed sending csvPath to the data ports at host, with its output in NAME.out and NAME.err.
std::unique_ptr<ChildProcess> StartFeeder(const ScratchDir& dir, const std::string& name, const std::string& host,
                                          const std::string& csvPath, const StagerPorts& ports) {
  return std::make_unique<ChildProcess>(
      BuiltProgram("stager-feed"),
      std::vector<std::string>{SpecPath(), host, std::to_string(ports.data1), std::to_string(ports.data2), "--input",
                               csvPath, "--quiet"},
      dir.File(name + ".out"), dir.File(name + ".err"));
}

// Bytes of the recovery files (F1, F2, ...) in dir, and the largest of them.
struct RecoveryBytes {
  long total = 0;
  long largest = 0;
};
RecoveryBytes RecoveryFileBytes(const std::string& dir) {
  RecoveryBytes bytes;
  for (const std::string& name : DirectoryNames(dir)) {
    struct stat status;
    if (name[0] != 'F' || stat((dir + "/" + name).c_str(), &status) != 0) continue;
    bytes.total += static_cast<long>(status.st_size);
    bytes.largest = std::max(bytes.largest, static_cast<long>(status.st_size));
  }
  return bytes;
}

// Whether process pid runs (or sleeps, or is stopped): not ended, not a zombie.
bool Running(pid_t pid) {
  const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

class StagerServe : public StagerEndToEnd {
 protected:
  // A stager shipping to sink, by default in serve mode, on ports of its own, with its recovery
  // directory and standard error named after it.
  void Start(SinkProcess& sink, const std::vector<std::string>& options = {"--serve"},
             const std::string& stagerName = "stager") {
    name = stagerName;
    ports = std::make_unique<StagerPorts>();
    recovery = dir.MakeSubdir(name + "-recovery");
    stager = StartStager(dir, name, spec, recovery, sink.Port1(), sink.Port2(), *ports, kWindowSeconds, "", options);
  }
  std::string Err() const { return ReadFileText(dir.File(name + ".err")); }
  bool WaitForErr(const std::string& text) {
    return WaitForFileText(dir.File(name + ".err"), text, kRunTimeoutSeconds);
  }
  // The graceful stop: SIGTERM, everything shipped, status 0; then the sink, which exits once the
  // stager has closed the ship link, holds what was shipped.
  std::vector<std::string> StopAndTakeShipped(SinkProcess& sink) {
    stager->Kill(SIGTERM);
    EXPECT_TRUE(stager->Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << Err();
    EXPECT_NE(Err().find("Shutting down\n"), std::string::npos) << Err();
    EXPECT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(sink.Process().Status(), 0)) << ReadFileText(sink.StderrPath());
    return ReadLines(sink.CsvPath());
  }

  std::string name;
  std::unique_ptr<StagerPorts> ports;
  std::string recovery;
  std::unique_ptr<ChildProcess> stager;
};

TEST_F(StagerServe, ThreeFeedersAtOnceThenTwoMoreShipEveryRecordOnceInTimeOrderPerKey) {
  SinkProcess sink(dir, "sink", spec, {"--exit-on-close"});
  Start(sink);
  // Six seconds of records per feeder (several ship passes), sent in frames of 100; the later two feeders
  // go on where the first three end.
  const int count = 3000;
  const int perFrame = 100;
  const long step = 2000;
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fed;
  for (int f = 0; f < 5; ++f) {
    records.push_back(FeederRecords(f, count, 20, kStartMicros + (f < 3 ? 0 : count * step), step));
    fed.insert(fed.end(), records.back().begin(), records.back().end());
  }
  {
    // Three feeders at once, each from an address of its own, their frames interleaved.
    std::vector<std::unique_ptr<OpenFeed>> feeds;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      feeds.push_back(std::make_unique<OpenFeed>(*ports, from));
    }
    for (int at = 0; at < count; at += perFrame) {
      for (int f = 0; f < 3; ++f) {
        feeds[f]->Send(std::vector<std::string>(records[f].begin() + at, records[f].begin() + at + perFrame));
      }
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(Err(), " ended: the feeder closed; 3000 records logged\n") == 3; },
                        kRunTimeoutSeconds, 5))
      << Err();
  // Two more, one after the other, through stager-feed.
  for (int f = 3; f < 5; ++f) {
    const std::string feedName = "feed" + std::to_string(f);
    auto feeder = StartFeeder(dir, feedName, "127.0.0.1", WriteCsv(dir, feedName + ".csv", records[f]), *ports);
    ASSERT_TRUE(feeder->Wait(kRunTimeoutSeconds));
    EXPECT_TRUE(ExitedWith(feeder->Status(), 0)) << ReadFileText(dir.File(feedName + ".err"));
    ASSERT_TRUE(WaitForErr(FeedEndedLine(f + 1, "127.0.0.1", "the feeder closed", count))) << Err();
  }
  const std::string err = Err();
  for (int f = 0; f < 3; ++f) {
    const std::string from = "127.0.0." + std::to_string(f + 2);
    EXPECT_NE(err.find(" from " + from + " ended: the feeder closed; 3000 records logged\n"), std::string::npos) << err;
  }
  EXPECT_EQ(err.find("Received Termination"), std::string::npos) << err;

  const std::vector<std::string> shipped = StopAndTakeShipped(sink);
  EXPECT_EQ(AsSet(shipped), AsSet(fed));
  EXPECT_EQ(shipped.size(), fed.size());
  EXPECT_TRUE(InTimeOrderPerKey(shipped));
  EXPECT_EQ(DirectoryNames(recovery), std::vector<std::string>{"KeyFile"});
}

// One feed ends while another stays connected: the other is read on, the one that ended costs only its
// partial frame, and a stop signal with the other still connected ships everything and exits 0.
TEST_F(StagerServe, EndOfOneFeedLeavesTheOthersRunning) {
  const struct Case {
    const char* label;
    std::vector<unsigned char> tail;  // sent after one good frame; then the feeder goes away
    const char* why;                  // the end line's reason
    const char* message;              // a line of the frame assembly before it, or ""
  } cases[] = {
      {"a zero-length frame", {0, 0, 0, 0}, "a termination marker", ""},
      {"death in the middle of a frame",
       {0, 0, 0x03, 0xE8, 0, 0, 0, 4, 's'},
       "the feed broke off inside a frame, which is dropped",
       "Socket Receiver: socket closed prematurely!\n"},
      {"death in the middle of a frame length",
       {0, 0},
       "the feeder closed inside a frame length",
       "Incomplete bytefield length read!\n"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++run;
    SinkProcess sink(dir, "sink" + std::to_string(run), spec, {"--exit-on-close"});
    Start(sink, {"--serve"}, "stager" + std::to_string(run));
    const std::vector<std::string> staying1 = FeederRecords(1, 100, 5, kStartMicros, 1000);
    const std::vector<std::string> going = FeederRecords(2, 50, 5, kStartMicros + 100000, 1000);
    const std::vector<std::string> staying2 = FeederRecords(1, 100, 5, kStartMicros + 200000, 1000);
    OpenFeed staying(*ports, spec);
    staying.Send(staying1);
    ASSERT_TRUE(WaitForErr(FeedStartedLine(1, "127.0.0.1")));
    {
      OpenFeed goingFeed(*ports, spec);
      std::vector<unsigned char> bytes = goingFeed.FrameOf(going);
      bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
      goingFeed.SendBytes(bytes);
    }  // the feeder goes away (after a termination marker, the stager has ended the feed already)
    ASSERT_TRUE(WaitForErr(FeedEndedLine(2, "127.0.0.1", c.why, 50))) << Err();
    EXPECT_NE(Err().find(c.message), std::string::npos) << Err();
    staying.Send(staying2);
    const std::string& last = staying2.back();
    const std::string lastKey = last.substr(0, last.find(','));
    ASSERT_TRUE(WaitUntilAccepted(dir, *ports, lastKey, kStartMicros + 200000 + 99 * 1000));

    std::vector<std::string> expected = staying1;
    expected.insert(expected.end(), going.begin(), going.end());
    expected.insert(expected.end(), staying2.begin(), staying2.end());
    EXPECT_EQ(AsSet(StopAndTakeShipped(sink)), AsSet(expected));
    EXPECT_EQ(Err().find("Received Termination"), std::string::npos) << Err();
    EXPECT_EQ(Err().find("Feed 1 from 127.0.0.1 ended"), std::string::npos) << "a stop ends no feed by a line";
  }
}

// A ship host that stops reading holds the shipper up once the ship link's buffers are full, so no
// recovery file is confirmed: the receiver stops reading at the limit and the feeder waits (TCP pushes
// back), and once the ship host reads again the files go, reading resumes and every record arrives.
TEST_F(StagerServe, BacklogLimitHoldsTheFeedBackUntilShippedFilesAreRemoved) {
  // Far more than the socket buffers on the way take while the ship host sleeps: 36 MB of recovery files
  // against a limit of 1 MiB; four seconds (one window) of records are 144 kB.
  const long limit = 1 << 20;
  const std::vector<std::string> fed = MakeRecords(1000000, 50, 1000);
  const std::string csv = WriteCsv(dir, "feed.csv", fed);
  SinkProcess sink(dir, "sink", spec, {"--exit-on-close"});
  ASSERT_GT(sink.Port1(), 0);
  sink.Process().Kill(SIGSTOP);
  Start(sink, {"--max-backlog", "1M"});
  auto feeder = StartFeeder(dir, "feed", "127.0.0.1", csv, *ports);

  const std::string pausedLine =
      "TRcv: Backlog 1 MiB reached: reading from feeders paused until shipped files are removed\n";
  const std::string resumedLine = " bytes (limit 1 MiB): reading from feeders resumed\n";
  ASSERT_TRUE(WaitForErr(pausedLine)) << Err();
  // Until the ship link's socket buffers are full the shipper still confirms, so reading may pause and
  // resume a few times; at every moment the files stay within the limit and one file (the open one, or
  // the file that crossed the limit).
  for (int look = 0; look < 40; ++look) {
    const RecoveryBytes bytes = RecoveryFileBytes(recovery);
    EXPECT_LE(bytes.total, limit + bytes.largest) << "look " << look;
    PauseMillis(25);
  }
  // The socket buffers on the way take a part of the feed only, so the feeder is held back, not failed:
  // it still runs.
  EXPECT_TRUE(Running(feeder->Pid())) << ReadFileText(dir.File("feed.err"));

  sink.Process().Kill(SIGCONT);
  ASSERT_TRUE(feeder->Wait(kRunTimeoutSeconds));
  EXPECT_TRUE(ExitedWith(feeder->Status(), 0)) << ReadFileText(dir.File("feed.err"));
  ASSERT_TRUE(stager->Wait(kRunTimeoutSeconds));
  EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << Err();
  ASSERT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
  EXPECT_TRUE(ExitedWith(sink.Process().Status(), 0)) << ReadFileText(sink.StderrPath());
  const std::vector<std::string> shipped = ReadLines(sink.CsvPath());
  EXPECT_EQ(shipped.size(), fed.size());
  EXPECT_EQ(AsSet(shipped), AsSet(fed));
  const std::string err = Err();
  EXPECT_NE(err.find(resumedLine), std::string::npos) << err;
  // Every pause is followed by its resumption before the end.
  EXPECT_EQ(Occurrences(err, pausedLine), Occurrences(err, resumedLine)) << err;
}

}  // namespace
