// stager-sink as a child process fed a recorded ship stream by an in-test stager: two loopback
// connections carrying keys, records and termination messages, well formed or broken.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "peer_bytes.h"
#include "peer_frame.h"
#include "tools_fixture.h"
#include "uts_wire.h"

namespace {

// Key int32, values int64 and string64.
constexpr const char* kShipSpec = "g\nint32 id\nint64 qty\nstring64 tag\n";

struct ShipRecord {
  uint64_t time;
  int64_t qty;
  std::string tag;
};
struct KeyGroup {
  int32_t key;
  std::vector<ShipRecord> records;
};

Bytes Message(const PeerBuffer& payload) {
  PeerBuffer framed;
  PeerAppendFrame(framed, payload.Data(), payload.Size());
  return Bytes(framed.Data(), framed.Data() + framed.Size());
}

Bytes KeysMessage(const std::vector<int32_t>& keys) {
  PeerBuffer payload;
  payload.AppendBE32(kShipKeysMessage);
  for (int32_t key : keys) payload.AppendBE32(static_cast<uint32_t>(key));
  return Message(payload);
}

Bytes RecordsMessage(const std::vector<KeyGroup>& groups) {
  PeerBuffer payload;
  payload.AppendBE32(kShipRecordsMessage);
  for (const KeyGroup& group : groups) {
    payload.AppendBE32(static_cast<uint32_t>(group.key));
    payload.AppendBE64(group.records.size());
    for (const ShipRecord& record : group.records) {
      payload.AppendBE64(record.time);
      payload.AppendBE64(static_cast<uint64_t>(record.qty));
      payload.AppendBE32(static_cast<uint32_t>(record.tag.size() + 1));
      payload.AppendBytes(record.tag.c_str(), record.tag.size() + 1);
    }
  }
  return Message(payload);
}

Bytes TerminationMessage() { return MakeBytes({0, 0, 0, 4, 0, 0, 0, 3}); }

class SinkTest : public ::testing::Test {
 protected:
  SinkTest() : spec_(kShipSpec) {}

  // Starts the sink on free ports and waits until it listens.
  void StartSink(std::vector<std::string> extra) {
    unlink(dir_.File("ports").c_str());  // the port file of an earlier sink in the same test
    std::vector<std::string> args = {spec_.Path(), "0", "0", "--port-file", dir_.File("ports")};
    args.insert(args.end(), extra.begin(), extra.end());
    sink_ = std::make_unique<ChildProcess>(BuiltProgram("stager-sink"), args, dir_.File("out"), dir_.File("err"));
    ASSERT_TRUE(WaitForFileText(dir_.File("ports"), "\n", kToolTimeoutSeconds)) << Err();
    ASSERT_EQ(sscanf(ReadFileText(dir_.File("ports")).c_str(), "%d %d", &port1_, &port2_), 2);
    EXPECT_NE(Err().find("stager-sink: listening on ports " + std::to_string(port1_) + " " + std::to_string(port2_)),
              std::string::npos);
  }
  // Connects to both ship ports, as the stager's shipper does.
  void ConnectStager() {
    std::string error;
    ship1_.Reset(PeerConnect("127.0.0.1", port1_, error));
    ship2_.Reset(PeerConnect("127.0.0.1", port2_, error));
    ASSERT_GE(ship1_.Fd(), 0) << error;
    ASSERT_GE(ship2_.Fd(), 0) << error;
  }
  void Send(const Bytes& bytes) { ASSERT_TRUE(SendBytes(ship1_.Fd(), bytes)); }
  void CloseStager() {
    ship1_.Close();
    ship2_.Close();
  }
  // Waits for the sink to end and checks its exit status.
  void ExpectExit(int status) {
    ASSERT_TRUE(sink_->Wait(kToolTimeoutSeconds));
    EXPECT_EQ(sink_->Status(), ExitedWith(status)) << Err();
  }
  std::string Out() { return ReadFileText(dir_.File("out")); }
  std::string Err() { return ReadFileText(dir_.File("err")); }
  void ExpectErr(const std::string& text) { EXPECT_NE(Err().find(text), std::string::npos) << Err(); }

  ScratchDir dir_;
  LoadedSpec spec_;
  std::unique_ptr<ChildProcess> sink_;
  int port1_ = 0;
  int port2_ = 0;
  Connection ship1_;
  Connection ship2_;
};

TEST_F(SinkTest, WritesShippedRecordsAndSummarisesEachPass) {
  StartSink({"--passes", "2"});
  ConnectStager();
  Send(Concat({KeysMessage({7, 9}),
               RecordsMessage({{7, {{100, 5, "x"}, {100, 6, "a,b"}, {250, -1, ""}}}, {9, {}}}),
               RecordsMessage({{8, {{50, 1, "y"}}}}), TerminationMessage()}));
  Send(Concat({KeysMessage({}), RecordsMessage({{7, {{300, 2, "z"}}}, {9, {}}, {8, {}}}), TerminationMessage()}));
  ExpectExit(0);
  EXPECT_EQ(Out(), "7,100,5,x\n7,100,6,\"a,b\"\n7,250,-1,\n8,50,1,y\n7,300,2,z\n");
  ExpectErr("stager-sink: pass 1: 2 keys announced, 3 key groups, 4 records\n");
  ExpectErr("stager-sink: pass 2: 0 keys announced, 3 key groups, 1 records\n");
  ExpectErr("stager-sink: totals: 2 passes, 2 keys announced, 6 key groups, 5 records\n");
}

TEST_F(SinkTest, RefusesWhatTheShipLinkDoesNotAllow) {
  PeerBuffer unknown;
  unknown.AppendBE32(9);
  Bytes cutGroup = RecordsMessage({{7, {{100, 5, "x"}}}});
  cutGroup[3] -= 2;              // the frame now ends inside the string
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
    Send(Concat({KeysMessage({7}), c.message}));
    ExpectExit(1);
    ExpectErr(c.reason);
    ExpectErr("stager-sink: totals: 0 passes, 1 keys announced, 0 key groups, 0 records");
    EXPECT_EQ(Out(), "");
    CloseStager();
  }
}

TEST_F(SinkTest, ExitOnCloseTellsAWholePassFromACutOne) {
  StartSink({"--exit-on-close"});
  ConnectStager();
  Send(Concat({KeysMessage({7}), RecordsMessage({{7, {{100, 5, "x"}}}}), TerminationMessage()}));
  CloseStager();
  ExpectExit(0);
  EXPECT_EQ(Out(), "7,100,5,x\n");

  StartSink({"--exit-on-close"});
  ConnectStager();
  Send(Concat({KeysMessage({7}), RecordsMessage({{7, {{100, 5, "x"}}}})}));
  CloseStager();
  ExpectExit(3);
  ExpectErr("the ship connection ended inside pass 1 (1 keys announced, 1 key groups, 1 records so far)");
  EXPECT_EQ(Out(), "7,100,5,x\n");
}

TEST_F(SinkTest, WaitsForTheNextStagerAfterAClose) {
  StartSink({"--passes", "2", "--read-delay-ms", "2", "--output", dir_.File("records.csv")});
  ConnectStager();
  Send(Concat({KeysMessage({7}), RecordsMessage({{7, {{100, 5, "x"}}}}), TerminationMessage()}));
  ASSERT_TRUE(WaitForFileText(dir_.File("err"), "pass 1:", kToolTimeoutSeconds));
  CloseStager();
  // A restarted stager announces its keys again.
  ConnectStager();
  Send(Concat({KeysMessage({7}), RecordsMessage({{7, {{200, 6, "y"}}}}), TerminationMessage()}));
  ExpectExit(0);
  EXPECT_EQ(ReadFileText(dir_.File("records.csv")), "7,100,5,x\n7,200,6,y\n");
  EXPECT_EQ(Out(), "");
  ExpectErr("totals: 2 passes, 2 keys announced, 2 key groups, 2 records");
}

TEST_F(SinkTest, CountOnlyChecksAndCountsAndAStopSignalPrintsTheTotals) {
  StartSink({"--count-only"});
  ConnectStager();
  Send(Concat({KeysMessage({7}), RecordsMessage({{7, {{100, 5, "x"}, {101, 5, "x"}}}}), TerminationMessage()}));
  ASSERT_TRUE(WaitForFileText(dir_.File("err"), "pass 1:", kToolTimeoutSeconds));
  sink_->Kill(SIGTERM);
  ExpectExit(0);
  EXPECT_EQ(Out(), "");
  ExpectErr("totals: 1 passes, 1 keys announced, 1 key groups, 2 records");
}

TEST_F(SinkTest, BadArgumentsAndBusyPortsEndWithStatus2) {
  LoopbackListener busy;
  ExpectToolRuns("stager-sink", dir_, {
      {{"--help"}, 0, ""},
      {{spec_.Path(), "0"}, 2, "expected SPECFILE PORT1 PORT2"},
      {{dir_.File("missing"), "0", "0"}, 2, "cannot use spec file"},
      {{spec_.Path(), busy.PortText(), "0"}, 2, "cannot listen on 127.0.0.1:" + busy.PortText()},
      {{spec_.Path(), "0", "0", "--passes", "0"}, 2, "--passes needs a number from 1"},
      {{spec_.Path(), "0", "0", "--count-only", "--output", "x"}, 2, "takes no --output"},
  });
}

}  // namespace
