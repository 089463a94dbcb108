// stager-feed as a child process against a tiny in-test stager: two loopback listeners that accept
// its connections and decode the frames it sends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "peer_frame.h"
#include "peer_record.h"
#include "tcp_state.h"
#include "tools_fixture.h"

namespace {

// Fixture that plays the stager for one feeder. A test starts the feeder, takes its stream with
// Receive, cuts it up with Frames and only then waits for the exit: a feeder with more to send
// than the sockets can hold would not end while nobody reads. The listeners exist before any
// feeder does, so Args can name their ports.
class FeedTest : public ::testing::Test {
 protected:
  FeedTest() : spec(kMixedSpec) {}

  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args = {spec.Path(), "127.0.0.1", data1.PortText(), data2.PortText()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Input that is not empty is written to in.csv, which the child gets as its input; an empty
  // string passes no path at all, so this cannot stand for an empty input file.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args, const std::string& input = "") {
    return std::make_unique<ChildProcess>(BuiltProgram("stager-feed"), args, dir.File("out"), dir.File("err"),
                                          input.empty() ? "" : dir.WriteFile("in.csv", input));
  }
  // Accepts the feeder on both data ports, as the stager does, and receives until it closes.
  Bytes Receive() {
    // The frames come on the first connection. The second is accepted and held until the first has
    // been read to its end, so the feeder does not lose it midway.
    Connection first(data1.Accept());
    Connection second(data2.Accept());
    EXPECT_GE(first.Fd(), 0);
    EXPECT_GE(second.Fd(), 0);
    return first.Fd() >= 0 ? ReadUntilClosed(first.Fd()) : Bytes();
  }
  // Splits a received stream into frame payloads, decoding each frame's records into csv.
  std::vector<long> Frames(const Bytes& stream, std::string& csv) {
    // One count per frame, in order, while the text of all frames is gathered in csv. A
    // zero-length frame adds a 0, so a feed of one record and a marker gives {1, 0}.
    std::vector<long> records;
    size_t at = 0;
    while (at + kFrameLengthBytes <= stream.size()) {
      uint32_t len = PeerLoadBE32(stream.data() + at);
      EXPECT_LE(at + kFrameLengthBytes + len, stream.size());
      // The expectation above does not stop the function, so this break keeps the decoder from
      // reading past the end of the stream.
      if (at + kFrameLengthBytes + len > stream.size()) break;
      long count = 0;
      std::string error;
      EXPECT_TRUE(PeerDecodeFrameRecords(stream.data() + at + kFrameLengthBytes, len, spec.Spec(), &csv, count, error))
          << error;
      records.push_back(count);
      at += kFrameLengthBytes + len;
    }
    // Fails when bytes are left over, be it a cut frame or too few bytes for another length.
    EXPECT_EQ(at, stream.size());
    return records;
  }
  std::string Err() { return ReadFileText(dir.File("err")); }

  ScratchDir dir;
  LoadedSpec spec;
  LoopbackListener data1;
  LoopbackListener data2;
};

TEST_F(FeedTest, CsvRecordsArriveInFramesAndBadLinesAreSkippedByLineNumber) {
  const std::string input =
      "7,100,5,x,1.5\n"
      "8,200,6,\"a,b\",0.1\r\n"
      "9,300,7,x\n"  // line 3: a field short
      "\n"
      "10,400,8,\"two\nlines\",-2.5e-300\n"
      "11,500,9,y,cheap\n"  // line 7: not a float64
      "12,600,10,,1e300\n"
      "13,700,11,z,0\n";
  auto feed = Start(Args({"--records-per-frame", "2", "--input", dir.WriteFile("records.csv", input)}));
  std::string csv;
  std::vector<long> frames = Frames(Receive(), csv);
  ASSERT_TRUE(feed->Wait(kToolTimeoutSeconds));
  // Skipped lines turn the status to 1 even though every good record was sent.
  EXPECT_EQ(feed->Status(), ExitedWith(1));
  EXPECT_EQ(frames, (std::vector<long>{2, 2, 1}));
  // The text is written anew from the decoded values, so the carriage return is gone and 1e300
  // reads 1e+300.
  EXPECT_EQ(csv,
            "7,100,5,x,1.5\n8,200,6,\"a,b\",0.1\n10,400,8,\"two\nlines\",-2.5e-300\n12,600,10,,1e+300\n"
            "13,700,11,z,0\n");
  const std::string err = Err();
  EXPECT_NE(err.find("stager-feed: line 3: expected 5 fields"), std::string::npos) << err;
  EXPECT_NE(err.find("stager-feed: line 7: field price (float64)"), std::string::npos) << err;
  EXPECT_NE(err.find("sent 5 records in 3 frames"), std::string::npos) << err;
  EXPECT_NE(err.find("2 bad CSV lines skipped"), std::string::npos) << err;
}

// How the feed ends: the records per frame (a zero-length frame is the termination marker), and the
// exit status.
struct FeedEndCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::vector<std::string> options;
  std::string input;
  int status;
  std::vector<long> frames;
};

// WithParamInterface is added rather than TestWithParam because FeedTest already derives from
// ::testing::Test, which must not be a base twice.
class FeedEndTest : public FeedTest, public ::testing::WithParamInterface<FeedEndCase> {};

TEST_P(FeedEndTest, LastFramesAndStatus) {
  const FeedEndCase& c = GetParam();
  auto feed = Start(Args(c.options), c.input);
  std::string csv;
  std::vector<long> frames = Frames(Receive(), csv);
  ASSERT_TRUE(feed->Wait(kToolTimeoutSeconds));
  EXPECT_EQ(feed->Status(), ExitedWith(c.status));
  EXPECT_EQ(frames, c.frames);
  // Both cases hold the same single good record, so they differ only in how the feed ends.
  EXPECT_EQ(csv, "7,100,5,x,1.5\n");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FeedEndTest,
    ::testing::Values(
        FeedEndCase{"TerminateEndsTheFeedWithAZeroLengthFrame", {"--terminate"}, "7,100,5,x,1.5\n", 0, {1, 0}},
        FeedEndCase{"BadLastLineLeavesNoEmptyFrameThatWouldStopTheStager", {}, "7,100,5,x,1.5\n9,300,7,x\n", 1, {1}}),
    [](const ::testing::TestParamInfo<FeedEndCase>& row) { return row.param.name; });

TEST_F(FeedTest, OptionValuesMayFollowAnEqualsSign) {
  auto feed = Start(
      Args({"--input=" + dir.WriteFile("records.csv", "7,100,5,x,1.5\n8,200,6,y,2.5\n"), "--records-per-frame=1"}));
  std::string csv;
  EXPECT_EQ(Frames(Receive(), csv), (std::vector<long>{1, 1}));
  ASSERT_TRUE(feed->Wait(kToolTimeoutSeconds));
  EXPECT_EQ(feed->Status(), ExitedWith(0)) << Err();
  EXPECT_EQ(csv, "7,100,5,x,1.5\n8,200,6,y,2.5\n");
}

// Each pause comes after part of the next line, which the feeder holds until the line is whole.
TEST_F(FeedTest, RecordsReadSoFarAreSentWhenTheInputPauses) {
  std::string fifo = dir.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The child has to be started before the open below: opening a FIFO for writing blocks until a
  // reader has it open.
  ChildProcess feed(BuiltProgram("stager-feed"), Args({}), dir.File("out"), dir.File("err"), fifo);
  int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  Connection first(data1.Accept());
  Connection second(data2.Accept());
  ASSERT_GE(first.Fd(), 0);
  // One reader serves both steps, so bytes it may have buffered are not lost between them.
  PeerFrameReader reader(first.Fd(), 4096);
  struct Step {
    std::string written;
    std::string arrives;
  } steps[] = {
      {"7,100,5,x,1.5\n8,200,", "7,100,5,x,1.5\n"},
      {"6,y,2.5\n9,300,7,z,3", "8,200,6,y,2.5\n"},
  };
  // The first write ends in "8,200,", so only record 7 may arrive. The second completes record 8
  // and leaves "9,300,7,z,3" held back.
  for (const Step& step : steps) {
    ASSERT_EQ(write(writer, step.written.data(), step.written.size()), static_cast<ssize_t>(step.written.size()));
    // The input stays open, yet the whole records arrive in a frame of their own.
    const unsigned char* payload;
    uint32_t len;
    std::string error;
    ASSERT_EQ(reader.Next(payload, len, error), 1) << error;
    std::string csv;
    long count = 0;
    EXPECT_TRUE(PeerDecodeFrameRecords(payload, len, spec.Spec(), &csv, count, error)) << error;
    EXPECT_EQ(csv, step.arrives);
  }
  // The end of input is what releases the held line, as no line end ever follows it.
  close(writer);
  ASSERT_TRUE(feed.Wait(kToolTimeoutSeconds));
  EXPECT_EQ(feed.Status(), ExitedWith(0)) << Err();
  std::string csv;
  // Reading the socket directly, past the reader, misses nothing: the last frame is sent only
  // after the writer is closed, when the reader has already returned both earlier frames.
  EXPECT_EQ(Frames(ReadUntilClosed(first.Fd()), csv), std::vector<long>{1}) << "the last line has no line end";
  EXPECT_EQ(csv, "9,300,7,z,3\n");
}

// The stager goes away while the feed is open: the test closes both data connections and waits until the
// feed's socket has received the close, then gives the feed the rest of its input. The feed fails, says
// how many records the stager did not take, and never reports them as sent.
TEST_F(FeedTest, AStagerThatHasGoneFailsTheFeed) {
  // In the first case two records are still to be sent when the stager has gone, so the send
  // fails. In the second nothing is left to send, and the close has to be noticed at the end of
  // the feed.
  struct Case {
    std::string rest;  // the input after the close, in one write
    std::string message;
  } cases[] = {
      {"8,200,6,y,2.5\n9,300,7,z,3\n",
       "stager-feed: sending to the stager failed: the stager closed the data connection\n"
       "stager-feed: 1 records were sent before; at least 2 records were not taken\n"},
      {"",
       "stager-feed: the stager closed the data connection before the feed ended; of the 1 records sent, some "
       "may not have been taken\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string fifo = dir.File("pipe");
    // The second case uses the same name, and mkfifo fails if it exists. In the first there is
    // nothing to remove, so the result is ignored.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess feed(BuiltProgram("stager-feed"), Args({}), dir.File("out"), dir.File("err"), fifo);
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    Connection first(data1.Accept());
    Connection second(data2.Accept());
    ASSERT_GE(first.Fd(), 0);
    ASSERT_GE(second.Fd(), 0);
    const std::string line = "7,100,5,x,1.5\n";
    ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    PeerFrameReader reader(first.Fd(), 4096);
    const unsigned char* payload;
    uint32_t len;
    std::string error;
    // Taking the frame first makes sure that exactly one record was sent before the close. It also
    // leaves no unread data in the socket, which on Linux would turn the close into a reset
    // instead of the orderly end awaited below.
    ASSERT_EQ(reader.Next(payload, len, error), 1) << error;
    int local = 0;
    int peer = 0;
    // The ports must be read while the connection is open. They are swapped in the wait below,
    // because the feeder's local port is the peer seen from here.
    ASSERT_TRUE(LoopbackPorts(first.Fd(), local, peer));
    first.Close();
    second.Close();
    // Without this wait the feeder could send the rest before the close reached it, and that send
    // would succeed.
    ASSERT_TRUE(WaitForCloseWait(peer, local, kToolTimeoutSeconds));
    ASSERT_EQ(write(writer, c.rest.data(), c.rest.size()), static_cast<ssize_t>(c.rest.size()));
    close(writer);
    ASSERT_TRUE(feed.Wait(kToolTimeoutSeconds));
    EXPECT_EQ(feed.Status(), ExitedWith(2)) << Err();
    EXPECT_NE(Err().find(c.message), std::string::npos) << Err();
    EXPECT_EQ(Err().find("stager-feed: sent "), std::string::npos) << Err();
  }
}

TEST_F(FeedTest, SyntheticFramesFileIsRepeatableAndSentAsItIs) {
  const std::vector<std::string> synthetic = {"--synthetic", "1000", "--series", "7", "--start", "5000", "--seed", "3"};
  for (const char* name : {"first.frames", "second.frames"}) {
    std::vector<std::string> args = {spec.Path(), "--write-frames", dir.File(name)};
    args.insert(args.end(), synthetic.begin(), synthetic.end());
    auto feed = Start(args);
    ASSERT_TRUE(feed->Wait(kToolTimeoutSeconds));
    EXPECT_EQ(feed->Status(), ExitedWith(0)) << Err();
  }
  const std::string file = ReadFileText(dir.File("first.frames"));
  // Two empty files would also compare equal.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file, ReadFileText(dir.File("second.frames")));

  const Bytes fileBytes(file.begin(), file.end());
  std::string csv;
  std::vector<long> frames = Frames(fileBytes, csv);
  long records = 0;
  for (long n : frames) records += n;
  EXPECT_EQ(records, 1000);
  // Record i is series i mod 7 at time 5000 + i.
  std::istringstream lines(csv);
  std::string line;
  // Only the series and time are checked, as the other fields are generated: record 8 must start
  // with "1,5008,".
  for (long i = 0; std::getline(lines, line); ++i) {
    const std::string prefix = std::to_string(i % 7) + "," + std::to_string(5000 + i) + ",";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
  }

  auto feed = Start(Args({"--send-frames", dir.File("first.frames")}));
  EXPECT_EQ(Receive(), fileBytes);
  ASSERT_TRUE(feed->Wait(kToolTimeoutSeconds));
  EXPECT_EQ(feed->Status(), ExitedWith(0)) << Err();
  // The 4 frames are those of the file, passed on without being cut anew.
  EXPECT_NE(Err().find("sent 1000 records in 4 frames"), std::string::npos) << Err();
}

// Feeds started side by side with their own --first-series generate disjoint series: record i is
// series K + i mod S.
TEST_F(FeedTest, FirstSeriesNumbersTheGeneratedSeriesFromIt) {
  auto feed = Start({spec.Path(), "--write-frames", dir.File("shifted.frames"), "--synthetic", "50", "--series", "3",
                     "--first-series", "10", "--start", "7000"});
  ASSERT_TRUE(feed->Wait(kToolTimeoutSeconds));
  ASSERT_EQ(feed->Status(), ExitedWith(0)) << Err();
  const std::string file = ReadFileText(dir.File("shifted.frames"));
  std::string csv;
  long records = 0;
  for (long n : Frames(Bytes(file.begin(), file.end()), csv)) records += n;
  EXPECT_EQ(records, 50);
  std::istringstream lines(csv);
  std::string line;
  long i = 0;
  for (; std::getline(lines, line); ++i) {
    // Record 4, for example, is series 10 + 1 at time 7004, so its line starts with "11,7004,".
    const std::string prefix = std::to_string(10 + i % 3) + "," + std::to_string(7000 + i) + ",";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
  }
  // The loop would pass on text that ends early, so the number of lines is checked too.
  EXPECT_EQ(i, 50);
}

TEST_F(FeedTest, ErrorsEndWithAReasonAndStatus2) {
  const PortLease unused;  // nothing listens on it
  const std::string refused = std::to_string(unused.Port());
  // The size is given because the text starts with null bytes and would otherwise be taken as
  // empty. The length promises 16 bytes and only 2 follow.
  dir.WriteFile("cut.frames", std::string("\0\0\0\x10\0\0", 6));
  // Each row gives the arguments, the exit status and a text to look for. In the last one the two
  // series would be 2147483647 and 2147483648, and the second does not fit in an int32.
  ExpectToolRuns("stager-feed", dir,
                 {
                     {{"--help"}, 0, ""},
                     {{spec.Path(), "127.0.0.1", refused, refused}, 2, "cannot connect to 127.0.0.1:" + refused},
                     {{dir.File("missing"), "127.0.0.1", "1", "2"}, 2, "cannot use spec file"},
                     {{spec.Path(), "127.0.0.1", "1"}, 2, "expected SPECFILE HOST PORT1 PORT2"},
                     {Args({"--records-per-frame", "0"}), 2, "--records-per-frame needs a number from 1"},
                     {Args({"--synthetic", "5", "--input", "x"}), 2, "takes no --input"},
                     {Args({"--send-frames", dir.File("cut.frames")}), 2, "ends inside frame 1"},
                     {Args({"--bogus"}), 2, "unknown option: --bogus"},
                     {{"-h"}, 0, ""},
                     {Args({"--records-per-frame=0"}), 2, "--records-per-frame needs a number from 1"},
                     {Args({"--input"}), 2, "stager-feed: missing value after --input"},
                     {Args({"--synthetic", "5", "--first-series", "-1"}), 2, "--first-series needs a number from 0"},
                     {Args({"--synthetic", "5", "--series", "2", "--first-series", "2147483647"}), 2,
                      "would pass the largest series number"},
                 });
}

}  // namespace
