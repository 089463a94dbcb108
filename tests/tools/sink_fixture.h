// Test fixtures for stager-sink: the messages an in-test stager sends to a ship host, built from key
// groups of records for the spec kShipSpec (key int32, values int64 and string64), and a fixture that
// runs the sink and connects to it as the stager does.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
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

inline Bytes Message(const PeerBuffer& payload) {
  PeerBuffer framed;
  PeerAppendFrame(framed, payload.Data(), payload.Size());
  return Bytes(framed.Data(), framed.Data() + framed.Size());
}

inline Bytes KeysMessage(const std::vector<int32_t>& keys) {
  PeerBuffer payload;
  payload.AppendBE32(kShipKeysMessage);
  for (int32_t key : keys) payload.AppendBE32(static_cast<uint32_t>(key));
  return Message(payload);
}

inline Bytes RecordsMessage(const std::vector<KeyGroup>& groups) {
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

inline Bytes TerminationMessage() { return MakeBytes({0, 0, 0, 4, 0, 0, 0, 3}); }

// stager-sink as a child process in a scratch folder, and an in-test stager connected to its ports.
class SinkFixture : public ::testing::Test {
 protected:
  SinkFixture() : spec(kShipSpec) {}

  // Starts the sink on free ports and waits until it listens.
  void StartSink(std::vector<std::string> extra) {
    unlink(dir.File("ports").c_str());  // the port file of an earlier sink in the same test
    std::vector<std::string> args = {spec.Path(), "0", "0", "--port-file", dir.File("ports")};
    args.insert(args.end(), extra.begin(), extra.end());
    sink = std::make_unique<ChildProcess>(BuiltProgram("stager-sink"), args, dir.File("out"), dir.File("err"));
    ASSERT_TRUE(WaitForFileText(dir.File("ports"), "\n", kToolTimeoutSeconds)) << Err();
    ASSERT_EQ(sscanf(ReadFileText(dir.File("ports")).c_str(), "%d %d", &port1, &port2), 2);
    // The sink writes the port file before it says so on standard error.
    EXPECT_TRUE(WaitForFileText(
        dir.File("err"), "stager-sink: listening on ports " + std::to_string(port1) + " " + std::to_string(port2),
        kToolTimeoutSeconds))
        << Err();
  }
  // Connects to both ship ports, as the stager's shipper does.
  void ConnectStager() {
    std::string error;
    ship1.Reset(PeerConnect("127.0.0.1", port1, error));
    ship2.Reset(PeerConnect("127.0.0.1", port2, error));
    ASSERT_GE(ship1.Fd(), 0) << error;
    ASSERT_GE(ship2.Fd(), 0) << error;
  }
  void Send(const Bytes& bytes) { ASSERT_TRUE(SendBytes(ship1.Fd(), bytes)); }
  void CloseStager() {
    ship1.Close();
    ship2.Close();
  }
  // Waits for the sink to end and checks its exit status.
  void ExpectExit(int status) {
    ASSERT_TRUE(sink->Wait(kToolTimeoutSeconds));
    EXPECT_EQ(sink->Status(), ExitedWith(status)) << Err();
  }
  std::string Out() { return ReadFileText(dir.File("out")); }
  std::string Err() { return ReadFileText(dir.File("err")); }
  void ExpectErr(const std::string& text) { EXPECT_NE(Err().find(text), std::string::npos) << Err(); }

  ScratchDir dir;
  LoadedSpec spec;
  std::unique_ptr<ChildProcess> sink;
  int port1 = 0;
  int port2 = 0;
  Connection ship1;
  Connection ship2;
};
