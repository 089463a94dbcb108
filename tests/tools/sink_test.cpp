// stager-sink as a child process fed a recorded ship stream by an in-test stager: two loopback
// connections carrying keys, records and termination messages, well formed or broken.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "peer_bytes.h"
#include "sink_fixture.h"
#include "tools_fixture.h"

namespace {

using SinkTest = SinkFixture;

TEST_F(SinkTest, WritesShippedRecordsAndSummarisesEachPass) {
  // With --passes 2 the sink ends by itself after the second termination message, while both
  // connections are still open. ExpectExit therefore needs no CloseStager before it, and the
  // output is read only once the process has ended.
  StartSink({"--passes", "2"});
  ConnectStager();
  // Key 8 has records without being announced, and key 9 is a group with no records. The pass
  // therefore counts 2 keys, 3 groups over two records messages (7, 9, then 8) and 3 + 0 + 1 = 4
  // records.
  const Bytes first =
      Cat({KeysMessage({7, 9}), RecordsMessage({{7, {{100, 5, "x"}, {100, 6, "a,b"}, {250, -1, ""}}}, {9, {}}}),
           RecordsMessage({{8, {{50, 1, "y"}}}}), TerminationMessage()});
  const Bytes second =
      Cat({KeysMessage({}), RecordsMessage({{7, {{300, 2, "z"}}}, {9, {}}, {8, {}}}), TerminationMessage()});
  Send(first);
  Send(second);
  ExpectExit(0);
  EXPECT_EQ(Out(), "7,100,5,x\n7,100,6,\"a,b\"\n7,250,-1,\n8,50,1,y\n7,300,2,z\n");
  ExpectErr("stager-sink: pass 1: 2 keys announced, 3 key groups, 4 records\n");
  ExpectErr("stager-sink: pass 2: 0 keys announced, 3 key groups, 1 records\n");
  ExpectErr("stager-sink: totals: 2 passes, 2 keys announced, 6 key groups, 5 records\n");
  // Every byte of the link, the length fields of the frames included.
  ExpectErr("stager-sink: received " + std::to_string(first.size() + second.size()) + " bytes in 7 ship messages\n");
}

TEST_F(SinkTest, RefusesWhatTheShipLinkDoesNotAllow) {
  PeerBuffer unknown;
  unknown.AppendBE32(9);
  Bytes cutGroup = RecordsMessage({{7, {{100, 5, "x"}}}});
  // The payload is 4 type + 4 key + 8 count + 8 time + 8 qty + 4 string length + 2 string bytes =
  // 38, so the low byte of the big-endian length goes from 38 to 36 without a borrow. The string
  // field starts at offset 32, as the expected message says. The two bytes must go as well as the
  // length: with the length left at 38 the sink would wait for the rest of the frame.
  cutGroup[3] -= 2;  // the frame now ends inside the string
  cutGroup.resize(cutGroup.size() - 2);
  struct Case {
    Bytes message;
    std::string reason;
  } cases[] = {
      {Message(unknown), "message 2 (message of unknown type, 4 bytes): unknown message type 9"},
      {MakeBytes({0, 0, 0, 0}), "message 2 (no type, 0 bytes): a frame of 0 bytes holds no message type"},
      {cutGroup,
       "message 2 (records message, 36 bytes): key group 1 (key 7, 1 records), record 1: "
       "string64 at offset 32 runs past the end of the message"},
      {RecordsMessage({{7, {{200, 1, "a"}, {100, 2, "b"}}}}),
       "key group 1 (key 7): record 2 at time 100 follows time 200: records not in ascending time"},
  };
  for (const Case& c : cases) {
    StartSink({});
    ConnectStager();
    // The valid keys message makes the broken one message 2 and accounts for the 1 key in the
    // totals. The stager stays connected until the sink has ended, so the exit comes from the
    // refusal and not from a close.
    Send(Cat({KeysMessage({7}), c.message}));
    ExpectExit(1);
    ExpectErr(c.reason);
    ExpectErr("stager-sink: totals: 0 passes, 1 keys announced, 0 key groups, 0 records");
    // A refused message leaves no output at all: in the last case record 1 is well formed, yet
    // neither it nor its group is written or counted.
    EXPECT_EQ(Out(), "");
    CloseStager();
  }
}

TEST_F(SinkTest, ExitOnCloseTellsAWholePassFromACutOne) {
  StartSink({"--exit-on-close"});
  ConnectStager();
  Send(Cat({KeysMessage({7}), RecordsMessage({{7, {{100, 5, "x"}}}}), TerminationMessage()}));
  CloseStager();
  ExpectExit(0);
  EXPECT_EQ(Out(), "7,100,5,x\n");

  StartSink({"--exit-on-close"});
  ConnectStager();
  // Without the termination message the close falls inside pass 1, which gives status 3 instead of
  // 0. The record is still expected in the CSV output, so rows there do not prove that their pass
  // was completed.
  Send(Cat({KeysMessage({7}), RecordsMessage({{7, {{100, 5, "x"}}}})}));
  CloseStager();
  ExpectExit(3);
  ExpectErr("the ship connection ended inside pass 1 (1 keys announced, 1 key groups, 1 records so far)");
  EXPECT_EQ(Out(), "7,100,5,x\n");
}

TEST_F(SinkTest, WaitsForTheNextStagerAfterAClose) {
  StartSink({"--passes", "2", "--read-delay-ms", "2", "--output", dir.File("records.csv")});
  ConnectStager();
  Send(Cat({KeysMessage({7}), RecordsMessage({{7, {{100, 5, "x"}}}}), TerminationMessage()}));
  // Waiting for the report of pass 1 puts the close between two passes.
  ASSERT_TRUE(WaitForFileText(dir.File("err"), "pass 1:", kToolTimeoutSeconds));
  CloseStager();
  // A restarted stager announces its keys again.
  ConnectStager();
  // Key 7 is announced on both connections and counts twice in the totals, which add up
  // announcements and not distinct keys. The --passes limit also runs on across connections.
  Send(Cat({KeysMessage({7}), RecordsMessage({{7, {{200, 6, "y"}}}}), TerminationMessage()}));
  ExpectExit(0);
  EXPECT_EQ(ReadFileText(dir.File("records.csv")), "7,100,5,x\n7,200,6,y\n");
  EXPECT_EQ(Out(), "");
  ExpectErr("totals: 2 passes, 2 keys announced, 2 key groups, 2 records");
}

TEST_F(SinkTest, CountOnlyChecksAndCountsAndAStopSignalPrintsTheTotals) {
  StartSink({"--count-only"});
  ConnectStager();
  Send(Cat({KeysMessage({7}), RecordsMessage({{7, {{100, 5, "x"}, {101, 5, "x"}}}}), TerminationMessage()}));
  // The signal must follow the report of the pass, or the totals could still show 0 passes.
  ASSERT_TRUE(WaitForFileText(dir.File("err"), "pass 1:", kToolTimeoutSeconds));
  sink->Kill(SIGTERM);
  ExpectExit(0);
  EXPECT_EQ(Out(), "");
  ExpectErr("totals: 1 passes, 1 keys announced, 1 key groups, 2 records");
}

// A stop signal that lands just after a stager closed, while the sink goes back to waiting for the next
// one, still ends the sink after its totals; every time, and for each stop signal.
TEST_F(SinkTest, AStopSignalRightAfterACloseEndsTheSinkEveryTime) {
  // Repeated because the outcome depends on timing; 20 runs give SIGTERM and SIGINT 7 turns each
  // and SIGHUP 6.
  constexpr int kSinks = 20;
  const int stops[] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < kSinks; ++i) {
    const int stop = stops[i % 3];
    SCOPED_TRACE(strsignal(stop));
    StartSink({"--count-only"});
    ConnectStager();
    Send(Cat({KeysMessage({7}), RecordsMessage({{7, {{100, 5, "x"}}}}), TerminationMessage()}));
    ASSERT_TRUE(WaitForFileText(dir.File("err"), "stager-sink: pass 1:", kToolTimeoutSeconds)) << Err();
    CloseStager();
    // Nothing is awaited between the close and the signal, so the signal can land anywhere on the
    // sink's way back to waiting. If it were lost there, ExpectExit would run into its time-out.
    sink->Kill(stop);
    ExpectExit(0);
    ExpectErr("stager-sink: totals: 1 passes, 1 keys announced, 1 key groups, 1 records\n");
  }
}

// A stop signal during the commit delay cuts the delay short: the sink ends at once, with the stager
// still connected, and the pass it did not store is not counted as a pass.
TEST_F(SinkTest, AStopSignalEndsTheCommitDelay) {
  // The delay is an hour against a wait of kToolTimeoutSeconds (60), so an exit in time shows that
  // the delay was cut short.
  StartSink({"--commit-delay-ms", "3600000", "--output", dir.File("records.csv")});
  ConnectStager();
  Send(Cat({KeysMessage({7}), RecordsMessage({{7, {{100, 5, "x"}}}}), TerminationMessage()}));
  ASSERT_TRUE(WaitForFileText(dir.File("err"), "stager-sink: pass 1 received\n", kToolTimeoutSeconds)) << Err();
  sink->Kill(SIGTERM);
  ExpectExit(0);
  // The colon matters: "pass 1 received" is logged before the delay and does not match, while
  // "pass 1:" would report a finished pass. Keys, groups and records are counted as they are read,
  // hence 1 of each beside 0 passes.
  EXPECT_EQ(Err().find("stager-sink: pass 1:"), std::string::npos) << Err();
  ExpectErr("stager-sink: totals: 0 passes, 1 keys announced, 1 key groups, 1 records\n");
}

TEST_F(SinkTest, BadArgumentsAndBusyPortsEndWithStatus2) {
  // Holds its port until the test ends, so the run given that port cannot listen on it.
  LoopbackListener busy;
  // Each run has to end by itself: a sink that accepted its arguments would go on listening until
  // the wait timed out.
  ExpectToolRuns("stager-sink", dir,
                 {
                     {{"--help"}, 0, ""},
                     {{spec.Path(), "0"}, 2, "expected SPECFILE PORT1 PORT2"},
                     {{dir.File("missing"), "0", "0"}, 2, "cannot use spec file"},
                     {{spec.Path(), busy.PortText(), "0"}, 2, "cannot listen on 127.0.0.1:" + busy.PortText()},
                     {{spec.Path(), "0", "0", "--passes", "0"}, 2, "--passes needs a number from 1"},
                     {{spec.Path(), "0", "0", "--count-only", "--output", "x"}, 2, "takes no --output"},
                     {{"-h"}, 0, ""},
                     {{spec.Path(), "0", "0", "--passes=0"}, 2, "--passes needs a number from 1"},
                     {{spec.Path(), "0", "0", "--count-only=yes"}, 2, "stager-sink: --count-only takes no value"},
                     {{spec.Path(), "0", "0", "--passes"}, 2, "stager-sink: missing value after --passes"},
                     {{spec.Path(), "0", "0", "--bogus=1"}, 2, "stager-sink: unknown option: --bogus=1"},
                 });
}

}  // namespace
