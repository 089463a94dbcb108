// stager-feed --acks as a child process against a small stager of the test's own: loopback listeners
// that accept the feeder's pairs of connections, read its frames on the first and answer on the second
// with acknowledgements built by hand, so that the test decides when records are acknowledged and when
// a connection goes. What arrives is checked byte for byte against the frames file of the same records.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "peer_feed_ack.h"
#include "peer_frame.h"
#include "peer_number.h"
#include "peer_record.h"
#include "tools_fixture.h"
#include "wire_bytes.h"

namespace {

constexpr int kFeedStatusNotAcknowledged = 4;

// The acknowledgement of count records, as the stager sends it.
Bytes AckBytes(uint64_t count) { return Cat({BE32(12), BE32(5), BE64(count)}); }

TEST(FeedAck, ReaderTakesTheWireFormAndRefusesAnythingElse) {
  const Bytes after1000 = MakeBytes({0, 0, 0, 0x0C, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x03, 0xE8});
  PeerBuffer built;
  PeerAppendFeedAck(built, 1000);
  EXPECT_EQ(Bytes(built.Data(), built.Data() + built.Size()), after1000);

  struct Case {
    const char* name;
    Bytes bytes;
    PeerFeedAckRead read;
    uint64_t records;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"whole", Cat({after1000, BE32(12)}), PeerFeedAckRead::kAck, 1000, ""},
      {"cut in the count", Bytes(after1000.begin(), after1000.end() - 1), PeerFeedAckRead::kPartial, 0, ""},
      {"cut in the length", MakeBytes({0, 0}), PeerFeedAckRead::kPartial, 0, ""},
      {"another length", Cat({BE32(20), BE32(5), BE64(1)}), PeerFeedAckRead::kMalformed, 0,
       "an acknowledgement frame of 20 bytes, not 12"},
      {"another type", Cat({BE32(12), BE32(4), BE64(1)}), PeerFeedAckRead::kMalformed, 0,
       "a message of type 4 where an acknowledgement (type 5) belongs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t records = 0;
    size_t used = 0;
    std::string error;
    EXPECT_EQ(PeerReadFeedAck(c.bytes.data(), c.bytes.size(), records, used, error), c.read);
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(error, c.error);
    if (c.read == PeerFeedAckRead::kAck) {
      EXPECT_EQ(used, after1000.size());
    }
  }
}

// What one pair of connections of the test's stager received.
struct Received {
  Bytes stream;              // every byte of connection 1, in order
  std::vector<long> frames;  // the records of each frame (0: the termination marker)
  long records = 0;          // records received
  size_t ackedBytes = 0;     // the bytes of the frames acknowledged
};

// How the test's stager treats a pair: it acknowledges each frame as it arrives up to ackLimit records
// (-1: every frame; a frame boundary), then closes the pair (kClose) or goes on reading in silence
// until the feeder closes (kSilent). While it acknowledges, it answers the end of the feeder's sending
// side with a last acknowledgement before it closes, as the stager does. A custom answer, when set,
// replaces the acknowledgement of the first frame; refused records are never counted.
enum class PairEnd { kClose, kSilent };

class FeedAcksTest : public ::testing::Test {
 protected:
  FeedAcksTest() : spec(kMixedSpec) {}

  std::vector<std::string> Args(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {spec.Path(), "127.0.0.1", data1->PortText(), data2->PortText(), "--acks"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(BuiltProgram("stager-feed"), args, dir.File("out"), dir.File("err"));
  }
  // The frames the source options give, written by stager-feed --write-frames.
  Bytes Expected(const std::vector<std::string>& source) {
    std::vector<std::string> args = {spec.Path(), "--write-frames", dir.File("expected.frames")};
    args.insert(args.end(), source.begin(), source.end());
    ChildProcess writer(BuiltProgram("stager-feed"), args, dir.File("write.out"), dir.File("write.err"));
    EXPECT_TRUE(writer.Wait(kToolTimeoutSeconds));
    EXPECT_EQ(writer.Status(), ExitedWith(0)) << ReadFileText(dir.File("write.err"));
    const std::string text = ReadFileText(dir.File("expected.frames"));
    return Bytes(text.begin(), text.end());
  }

  // Accepts the next pair and serves it as the arguments say.
  Received Serve(long ackLimit, PairEnd end, const Bytes& firstAnswer = {}, long refused = 0) {
    Received got;
    Connection first(data1->Accept());
    Connection second(data2->Accept());
    EXPECT_GE(first.Fd(), 0);
    EXPECT_GE(second.Fd(), 0);
    if (first.Fd() < 0 || second.Fd() < 0) return got;
    PeerFrameReader reader(first.Fd(), 1 << 16);
    bool acking = true;
    for (;;) {
      const unsigned char* payload;
      uint32_t len;
      std::string error;
      const int next = reader.Next(payload, len, error);
      if (next != kPeerFrameArrived) {
        EXPECT_EQ(next, kPeerFrameEnd) << error;
        // The stager's last acknowledgement once the feeder has ended its sending side; a feeder that
        // had every record acknowledged may have closed by then.
        if (acking) (void)SendBytes(second.Fd(), AckBytes(static_cast<uint64_t>(got.records - refused)));
        return got;
      }
      const Bytes framed = Framed(Bytes(payload, payload + len));
      got.stream.insert(got.stream.end(), framed.begin(), framed.end());
      long count = 0;
      EXPECT_TRUE(PeerDecodeFrameRecords(payload, len, spec.Spec(), nullptr, count, error)) << error;
      got.frames.push_back(count);
      got.records += count;
      if (!acking || len == 0) continue;
      if (!firstAnswer.empty()) {
        EXPECT_TRUE(SendBytes(second.Fd(), firstAnswer));
        acking = false;
        continue;
      }
      if (ackLimit >= 0 && got.records > ackLimit) {
        acking = false;
        continue;
      }
      EXPECT_TRUE(SendBytes(second.Fd(), AckBytes(static_cast<uint64_t>(got.records - refused))));
      got.ackedBytes = got.stream.size();
      if (ackLimit >= 0 && got.records == ackLimit) {
        acking = false;
        if (end == PairEnd::kClose) return got;  // closes both connections
      }
    }
  }

  std::string Err() { return ReadFileText(dir.File("err")); }

  // The parts of "stager-feed: N of M records were not acknowledged: WHY; the first K were, ...".
  bool NotAcknowledged(long& n, long& m, long& k, std::string& why) {
    for (const std::string& line : Lines(Err())) {
      const std::string middle = " records were not acknowledged: ";
      const size_t whyAt = line.find(middle);
      const size_t firstAt = line.rfind("; the first ");
      if (whyAt == std::string::npos || firstAt == std::string::npos || firstAt < whyAt) continue;
      why = line.substr(whyAt + middle.size(), firstAt - whyAt - middle.size());
      return sscanf(line.c_str(), "stager-feed: %ld of %ld", &n, &m) == 2 &&
             sscanf(line.c_str() + firstAt, "; the first %ld were, so feed the rest again", &k) == 1;
    }
    return false;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  ScratchDir dir;
  LoadedSpec spec;
  std::unique_ptr<LoopbackListener> data1 = std::make_unique<LoopbackListener>();
  std::unique_ptr<LoopbackListener> data2 = std::make_unique<LoopbackListener>();
};

const std::vector<std::string> kSynthetic = {
    "--synthetic", "2000", "--start", "1000", "--seed", "5", "--series", "3", "--records-per-frame", "100"};

TEST_F(FeedAcksTest, EveryRecordAcknowledgedEndsWithStatus0AndTheMarkerLast) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool marker;
    std::string sent;
  };
  for (const Case& c : {Case{"plain", {}, false, "sent 2000 records in 20 frames"},
                        Case{"terminate", {"--terminate"}, true, "sent 2000 records in 21 frames"}}) {
    SCOPED_TRACE(c.name);
    const Bytes expected = Expected(kSynthetic);
    std::vector<std::string> args = kSynthetic;
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto feed = Start(Args(args));
    const Received got = Serve(-1, PairEnd::kClose);
    ASSERT_TRUE(feed->Wait(kToolTimeoutSeconds));
    EXPECT_EQ(feed->Status(), ExitedWith(0)) << Err();
    EXPECT_EQ(got.stream, c.marker ? Cat({expected, BE32(0)}) : expected);
    EXPECT_EQ(got.records, 2000);
    EXPECT_NE(Err().find("stager-feed: " + c.sent), std::string::npos) << Err();
    EXPECT_NE(Err().find("stager-feed: all 2000 records acknowledged; 0 sent again on 0 new connections"),
              std::string::npos)
        << Err();
  }
}

// The stager stops acknowledging after 300 records: it closes the pair, which the feeder sees at once
// (its time-out is far longer than the test's), or it goes silent, which the time-out ends. Either way
// the window bounds what was sent meanwhile, and the feeder says how many records were not
// acknowledged and how many from the start were.
TEST_F(FeedAcksTest, AStagerThatStopsAcknowledgingFailsTheFeedWithTheCount) {
  struct Case {
    const char* name;
    PairEnd end;
    std::string timeout;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"closed", PairEnd::kClose, "600", "the stager closed the data connection"},
      {"silent", PairEnd::kSilent, "5", "no acknowledgement for 5 s"},
  };
  constexpr long kWindowBytes = 16 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--synthetic",  "200000", "--records-per-frame", "100",    "--quiet",
                                     "--ack-window", "16K",    "--ack-timeout",       c.timeout};
    auto feed = Start(Args(args));
    const Received got = Serve(300, c.end);
    ASSERT_TRUE(feed->Wait(kToolTimeoutSeconds));
    EXPECT_EQ(feed->Status(), ExitedWith(kFeedStatusNotAcknowledged)) << Err();
    long n = 0, m = 0, k = 0;
    std::string why;
    ASSERT_TRUE(NotAcknowledged(n, m, k, why)) << Err();
    EXPECT_EQ(k, 300);
    EXPECT_EQ(n, m - k);
    EXPECT_EQ(why, c.why);
    // At most a window of frames beyond the acknowledged ones, and one frame more to fill it.
    const size_t frameBytes = got.ackedBytes / 3;
    EXPECT_LE(got.stream.size(), got.ackedBytes + kWindowBytes + frameBytes);
    EXPECT_LT(m, 200000);
    EXPECT_EQ(Err().find("stager-feed: sent "), std::string::npos) << Err();
  }
}

// The first pair ends after 300 records, the second takes everything: what the second receives is
// exactly what the first did not acknowledge, for every source, and the feed ends with status 0.
TEST_F(FeedAcksTest, RetrySendsExactlyTheUnacknowledgedFramesAgainOnANewPair) {
  std::string csv;
  for (int i = 0; i < 1000; ++i) {
    csv += std::to_string(i % 7) + "," + std::to_string(5000 + i) + "," + std::to_string(i) + ",v" +
           std::to_string(i % 13) + "," + std::to_string(i) + ".5\n";
  }
  const std::string csvPath = dir.WriteFile("records.csv", csv);
  const std::string framesPath = dir.File("source.frames");
  {
    std::vector<std::string> args = {spec.Path(), "--write-frames", framesPath};
    args.insert(args.end(), kSynthetic.begin(), kSynthetic.end());
    ChildProcess writer(BuiltProgram("stager-feed"), args, dir.File("write.out"), dir.File("write.err"));
    ASSERT_TRUE(writer.Wait(kToolTimeoutSeconds));
  }
  // A pair that closes is seen at once, so its time-out is far longer than the test; a silent one ends
  // by the time-out, which is still long beside a prompt acknowledgement on a loaded machine.
  struct Case {
    const char* name;
    std::vector<std::string> source;
    PairEnd end;
    std::string timeout;
    long records;
  };
  const std::vector<Case> cases = {
      {"synthetic, pair closed", kSynthetic, PairEnd::kClose, "600", 2000},
      {"CSV, pair silent", {"--input", csvPath, "--records-per-frame", "100"}, PairEnd::kSilent, "5", 1000},
      {"frames file, pair closed", {"--send-frames", framesPath}, PairEnd::kClose, "600", 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool sendsFile = c.source[0] == "--send-frames";
    const Bytes expected = sendsFile ? Expected(kSynthetic) : Expected(c.source);
    std::vector<std::string> args = c.source;
    args.insert(args.end(), {"--retry", "3", "--ack-timeout", c.timeout});
    auto feed = Start(Args(args));
    const Received first = Serve(300, c.end);
    const Received second = Serve(-1, PairEnd::kClose);
    ASSERT_TRUE(feed->Wait(kToolTimeoutSeconds));
    EXPECT_EQ(feed->Status(), ExitedWith(0)) << Err();
    EXPECT_GE(first.records, 300);
    EXPECT_EQ(
        Cat({Bytes(first.stream.begin(), first.stream.begin() + static_cast<long>(first.ackedBytes)), second.stream}),
        expected);
    EXPECT_EQ(second.records, c.records - 300);
    EXPECT_NE(Err().find("stager-feed: connected to the stager again; sending the " + std::to_string(c.records - 300) +
                         " records not acknowledged"),
              std::string::npos)
        << Err();
    EXPECT_NE(Err().find("stager-feed: all " + std::to_string(c.records) + " records acknowledged; "),
              std::string::npos)
        << Err();
    EXPECT_NE(Err().find(" on 1 new connections"), std::string::npos) << Err();
  }
}

TEST_F(FeedAcksTest, RetriesThatFindNoStagerEndTheFeedWithTheCount) {
  auto feed = Start(Args({"--synthetic", "1000", "--records-per-frame", "100", "--retry", "2", "--quiet"}));
  Serve(300, PairEnd::kClose);
  // Nothing listens any more, so every attempt to connect again is refused.
  data1.reset();
  data2.reset();
  ASSERT_TRUE(feed->Wait(kToolTimeoutSeconds));
  EXPECT_EQ(feed->Status(), ExitedWith(kFeedStatusNotAcknowledged)) << Err();
  long n = 0, m = 0, k = 0;
  std::string why;
  ASSERT_TRUE(NotAcknowledged(n, m, k, why)) << Err();
  EXPECT_EQ(k, 300);
  EXPECT_EQ(m, 1000);
  EXPECT_NE(why.find("cannot connect to 127.0.0.1:"), std::string::npos) << why << "\n" << Err();
  EXPECT_NE(why.find("; 2 attempts to connect again failed"), std::string::npos) << why;
  EXPECT_NE(Err().find("connecting again in 0.1 s (attempt 1 of 2)"), std::string::npos) << Err();
  EXPECT_NE(Err().find("connecting again in 0.2 s (attempt 2 of 2)"), std::string::npos) << Err();
}

// A stager that breaks the protocol is not helped by connecting again: the feed ends at once.
TEST_F(FeedAcksTest, AMalformedAcknowledgementEndsTheFeedEvenWithRetry) {
  struct Case {
    Bytes answer;
    std::string why;
  };
  const std::vector<Case> cases = {
      {Cat({BE32(12), BE32(4), BE64(100)}),
       "the stager sent a message of type 4 where an acknowledgement (type 5) "
       "belongs"},
      {Cat({BE32(8), BE32(5), BE32(100)}), "the stager sent an acknowledgement frame of 8 bytes, not 12"},
      {AckBytes(250), "the stager acknowledged 250 records after 0, with "},
      {Cat({AckBytes(100), AckBytes(50)}), "the stager acknowledged 50 records after 100, with "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto feed = Start(Args({"--synthetic", "200", "--records-per-frame", "100", "--retry", "3", "--quiet"}));
    Serve(-1, PairEnd::kSilent, c.answer);
    ASSERT_TRUE(feed->Wait(kToolTimeoutSeconds));
    EXPECT_EQ(feed->Status(), ExitedWith(kFeedStatusNotAcknowledged)) << Err();
    long n = 0, m = 0, k = 0;
    std::string why;
    ASSERT_TRUE(NotAcknowledged(n, m, k, why)) << Err();
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    EXPECT_EQ(Err().find("connecting again"), std::string::npos) << Err();
  }
}

// A stager started without --feed-acks takes the frames, never answers and closes once the feed has
// ended its sending side: the feed ends and says what to look at.
TEST_F(FeedAcksTest, AStagerThatNeverAcknowledgesIsNamedAsStartedWithoutFeedAcks) {
  auto feed = Start(Args({"--synthetic", "100", "--quiet"}));
  const Received got = Serve(0, PairEnd::kSilent);
  ASSERT_TRUE(feed->Wait(kToolTimeoutSeconds));
  EXPECT_EQ(feed->Status(), ExitedWith(kFeedStatusNotAcknowledged)) << Err();
  EXPECT_EQ(got.records, 100);
  EXPECT_NE(Err().find("stager-feed: 100 of 100 records were not acknowledged: the stager closed the data "
                       "connection, and no acknowledgement came on it: is the stager started with --feed-acks?; the "
                       "first 0 were"),
            std::string::npos)
      << Err();
}

// The stager refused a record of the first frame, so its counts fall one short: the first frame is
// covered once the second is logged, the second never is. The feed ends its sending side, and once the
// stager has closed after its last acknowledgement, the second frame's records are counted as not
// acknowledged.
TEST_F(FeedAcksTest, ARefusedRecordIsNeverTakenForAcknowledged) {
  auto feed = Start(Args({"--synthetic", "200", "--records-per-frame", "100", "--quiet"}));
  const Received got = Serve(-1, PairEnd::kClose, Bytes(), 1);
  ASSERT_TRUE(feed->Wait(kToolTimeoutSeconds));
  EXPECT_EQ(feed->Status(), ExitedWith(kFeedStatusNotAcknowledged)) << Err();
  EXPECT_EQ(got.records, 200);
  long n = 0, m = 0, k = 0;
  std::string why;
  ASSERT_TRUE(NotAcknowledged(n, m, k, why)) << Err();
  EXPECT_EQ(n, 100);
  EXPECT_EQ(m, 200);
  EXPECT_EQ(k, 100);
  EXPECT_EQ(why, "the stager closed the data connection");
}

TEST_F(FeedAcksTest, OptionsOfAcknowledgedFeedsAreChecked) {
  ExpectToolRuns("stager-feed", dir,
                 {
                     {{spec.Path(), "127.0.0.1", "1", "2", "--retry", "3"}, 2, "stager-feed: --retry needs --acks"},
                     {{spec.Path(), "127.0.0.1", "1", "2", "--ack-timeout", "3"}, 2, "--ack-timeout needs --acks"},
                     {{spec.Path(), "127.0.0.1", "1", "2", "--ack-window", "1M"}, 2, "--ack-window needs --acks"},
                     {Args({"--ack-timeout", "0"}), 2, "--ack-timeout needs a number of seconds above 0"},
                     {Args({"--ack-window", "12X"}), 2, "--ack-window needs a size in bytes"},
                     {Args({"--retry", "-1"}), 2, "--retry needs a number from 0"},
                     {{spec.Path(), "--write-frames", dir.File("f"), "--acks"}, 2, "it takes no --write-frames"},
                 });
}

TEST(PeerSize, SizesWithUnitsAndRefusals) {
  struct Case {
    const char* text;
    bool good;
    int64_t bytes;
  };
  const std::vector<Case> cases = {
      {"1", true, 1},   {"512K", true, 512 << 10}, {"64M", true, 64 << 20}, {"2G", true, 2LL << 30}, {"0", false, 0},
      {"", false, 0},   {"M", false, 0},           {"1.5M", false, 0},      {"16 M", false, 0},      {"-1K", false, 0},
      {"1T", false, 0}, {"8589934592G", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t bytes = 0;
    EXPECT_EQ(PeerParseSize(c.text, bytes), c.good);
    if (c.good) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

}  // namespace
