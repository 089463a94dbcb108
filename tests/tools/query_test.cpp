// stager-query as a child process against an in-test query engine: two loopback listeners that take
// its requests, check their bytes and answer with canned replies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "peer_frame.h"
#include "tools_fixture.h"

namespace {

// Key int32, values int64 and string64.
constexpr const char* kQuerySpec = "q\nint32 id\nint64 qty\nstring64 tag\n";

// A reply record for key 7 at time 100 holding 5 and "x".
Bytes Record7() {
  return MakeBytes({0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2, 0x78, 0});
}

// The request payload of a range query for an int32 key.
Bytes RangeQuery(int key, int fromTime, int toTime) {
  PeerBuffer out;
  out.AppendBE32(1);
  out.AppendBE64(fromTime);
  out.AppendBE64(toTime);
  out.AppendBE32(key);
  return Bytes(out.Data(), out.Data() + out.Size());
}

class QueryTest : public ::testing::Test {
 protected:
  QueryTest() : spec(kQuerySpec) {}

  void Start(const std::vector<std::string>& queryArgs, const std::string& input = "") {
    std::vector<std::string> args = {spec.Path(), "127.0.0.1", requests.PortText(), replies.PortText()};
    args.insert(args.end(), queryArgs.begin(), queryArgs.end());
    query = std::make_unique<ChildProcess>(BuiltProgram("stager-query"), args, dir.File("out"), dir.File("err"),
                                           input.empty() ? "" : dir.WriteFile("queries", input));
    request.Reset(requests.Accept());
    reply.Reset(replies.Accept());
    ASSERT_GE(request.Fd(), 0);
    ASSERT_GE(reply.Fd(), 0);
    reader = std::make_unique<PeerFrameReader>(request.Fd(), 4096);
  }
  // Receives one request, checks it and answers it.
  void Answer(const Bytes& expectedRequest, const Bytes& replyPayload) {
    const unsigned char* payload = nullptr;
    uint32_t len = 0;
    std::string error;
    ASSERT_EQ(reader->Next(payload, len, error), 1) << error;
    EXPECT_EQ(Bytes(payload, payload + len), expectedRequest);
    ASSERT_TRUE(SendBytes(reply.Fd(), Framed(replyPayload)));
  }
  // Waits for the client to close its request connection and end with status.
  void ExpectEnd(int status) {
    const unsigned char* payload = nullptr;
    uint32_t len = 0;
    std::string error;
    EXPECT_EQ(reader->Next(payload, len, error), 0) << "a request more than expected";
    ASSERT_TRUE(query->Wait(kToolTimeoutSeconds));
    EXPECT_EQ(query->Status(), ExitedWith(status)) << Err();
  }
  std::string Out() { return ReadFileText(dir.File("out")); }
  std::string Err() { return ReadFileText(dir.File("err")); }

  ScratchDir dir;
  LoadedSpec spec;
  LoopbackListener requests;
  LoopbackListener replies;
  std::unique_ptr<ChildProcess> query;
  Connection request;
  Connection reply;
  std::unique_ptr<PeerFrameReader> reader;
};

// One query from the command line and its reply: what the client asks, prints and ends with.
struct OneQueryCase {
  const char* name;
  int from;
  int to;
  Bytes reply;
  int status;
  std::string out;
  std::string errPart;  // a part of standard error; not checked when empty
};

std::vector<OneQueryCase> OneQueryCases() {
  Bytes older = Record7();
  older[11] = 0x32;  // time 50, after the newer one: replies are not sorted
  Bytes cut = Record7();
  cut.pop_back();
  return {
      {"PrintsTheRecordsOfTheReplyInTheOrderReceived", 0, 1000, Cat({Record7(), older}), 0, "7,100,5,x\n7,50,5,x\n",
       ""},
      {"AnEmptyReplyPrintsNothing", 5, 6, {}, 0, "", ""},
      {"ABrokenReplyIsAnError", 0, 1000, cut, 2, "", "reply record 1: string64"},
  };
}

class OneQueryTest : public QueryTest, public ::testing::WithParamInterface<OneQueryCase> {};

TEST_P(OneQueryTest, ReplyIsPrintedOrRefused) {
  const OneQueryCase& c = GetParam();
  Start({"7", std::to_string(c.from), std::to_string(c.to)});
  Answer(RangeQuery(7, c.from, c.to), c.reply);
  ExpectEnd(c.status);
  EXPECT_EQ(Out(), c.out);
  if (!c.errPart.empty()) {
    EXPECT_NE(Err().find(c.errPart), std::string::npos) << Err();
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, OneQueryTest, ::testing::ValuesIn(OneQueryCases()),
                         [](const ::testing::TestParamInfo<OneQueryCase>& row) { return row.param.name; });

TEST_F(QueryTest, AsksOneQueryPerInputLineAndSkipsBadLines) {
  Start({}, "7,0,1000\nnot a query\n\n8,5,6\n9,-1,3\n");
  Answer(RangeQuery(7, 0, 1000), Record7());
  Answer(RangeQuery(8, 5, 6), {});
  ExpectEnd(1);
  EXPECT_EQ(Out(), "7,100,5,x\n");
  EXPECT_NE(Err().find("stager-query: line 2: expected KEY,FROM,TO; skipped"), std::string::npos) << Err();
  EXPECT_NE(Err().find("stager-query: line 5: FROM and TO must be non-negative"), std::string::npos) << Err();
}

// A key that starts with a dash is a positional argument, and an option's value may follow "=".
TEST_F(QueryTest, ANegativeKeyAndAnOptionValueAfterAnEqualsSign) {
  Start({"--timeout=60", "-3", "0", "9"});
  Answer(RangeQuery(-3, 0, 9), {});
  ExpectEnd(0);
  EXPECT_EQ(Out(), "");
}

// A stager that takes the query and never answers: the client gives up after --timeout with a line
// naming the stager and the time-out.
TEST_F(QueryTest, NoReplyWithinTheTimeOutIsAnError) {
  Start({"--timeout", "0.5", "7", "0", "9"});
  const unsigned char* payload = nullptr;
  uint32_t len = 0;
  std::string error;
  ASSERT_EQ(reader->Next(payload, len, error), 1) << error;
  EXPECT_EQ(Bytes(payload, payload + len), RangeQuery(7, 0, 9));
  ExpectEnd(2);
  EXPECT_NE(Err().find("stager-query: no reply from the stager at 127.0.0.1:" + replies.PortText() +
                       " within 0.5 s (--timeout)\n"),
            std::string::npos)
      << Err();
  EXPECT_EQ(Out(), "");
}

TEST(QueryToolTest, ErrorsEndWithAReasonAndStatus2) {
  ScratchDir dir;
  const std::string spec = dir.WriteFile("spec", kQuerySpec);
  const PortLease unused;  // nothing listens on it
  const std::string refused = std::to_string(unused.Port());
  ExpectToolRuns(
      "stager-query", dir,
      {
          {{"--help"}, 0, ""},
          {{spec, "127.0.0.1", refused, refused, "7", "0", "9"}, 2, "cannot connect to 127.0.0.1:" + refused},
          // A bad key is refused before any connection is tried.
          {{spec, "127.0.0.1", refused, refused, "seven", "0", "9"}, 2, "key: \"seven\" is not an int32"},
          {{spec, "127.0.0.1", refused, refused, "7", "9"}, 2, "expected SPECFILE HOST QPORT1 QPORT2 [KEY FROM TO]"},
          {{spec, "127.0.0.1", "0", refused}, 2, "stager-query: QPORT1 needs a number from 1 to 65535, not \"0\""},
          {{dir.File("missing"), "127.0.0.1", refused, refused}, 2, "cannot use spec file"},
          {{spec, "127.0.0.1", refused, refused, "--timeout", "0"}, 2, "--timeout needs a number of seconds above 0"},
          {{spec, "127.0.0.1", refused, refused, "--timeout", "soon"}, 2, "not \"soon\""},
          {{"-h"}, 0, ""},
          {{spec, "127.0.0.1", refused, refused, "--timeout=0"}, 2, "--timeout needs a number of seconds above 0"},
      });
}

}  // namespace
