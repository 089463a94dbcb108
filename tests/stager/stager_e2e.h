// Shared pieces of the end-to-end tests: records of the ticks spec and their CSV form, what a recovery
// directory or a sink's standard error holds, a feed over the test's own connections, queries, and the
// fixture whose Replay runs a second stager on an earlier run's directory.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "peer_bytes.h"
#include "peer_frame.h"
#include "peer_record.h"
#include "peer_socket.h"
#include "recovery_bytes.h"
#include "scratch_dir.h"
#include "stager_run.h"
#include "uts_stgplayback.h"
#include "uts_tsspec.h"
#include "wait_clock.h"

// A realistic time stamp (microseconds since the epoch), on a bucket boundary for every window used here.
constexpr long kStartMicros = 1700000000000000L;
// Window width in seconds: buckets of one second.
constexpr int kWindowSeconds = 4;
constexpr long kBucketMicros = 1000000L;
// Generous bound for any one run on a loaded machine (sanitizer builds included).
constexpr int kRunTimeoutSeconds = 300;

// One CSV record of the ticks spec: key,time,volume,price,flags.
inline std::string Record(int i, int keys, long time) {
  return "s" + std::to_string(i % keys) + "," + std::to_string(time) + "," + std::to_string(i) + "," +
         std::to_string(i) + ".25," + std::to_string(i % 1000);
}

// count records over keys series, the i-th at kStartMicros + i * stepMicros.
inline std::vector<std::string> MakeRecords(int count, int keys, long stepMicros) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(Record(i, keys, kStartMicros + i * stepMicros));
  return lines;
}

inline std::string WriteCsv(const ScratchDir& dir, const std::string& name, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return dir.WriteFile(name, text);
}

inline std::multiset<std::string> AsSet(const std::vector<std::string>& lines) { return {lines.begin(), lines.end()}; }

inline bool HasRecoveryFiles(const std::string& dir) {
  for (const std::string& name : DirectoryNames(dir)) {
    if (name[0] == 'F') return true;
  }
  return false;
}

// The CSV lines of the complete records in a recovery directory, read the way a replay reads them.
inline std::vector<std::string> RecordsInDirectory(const std::string& dir) {
  suts_tsspec spec{};
  EXPECT_EQ(spec.Init(SpecPath().c_str()), 0);
  std::vector<std::string> lines;
  {
    suts_StgRecoveryPlayback playback(spec, dir.c_str());
    suts_StgEntry entry;
    while (playback.QNext(entry) == 0) {
      const unsigned char* value = entry.value.Data();
      int64_t volume;
      double price;
      int32_t flags;
      memcpy(&volume, value, 8);
      memcpy(&price, value + 8, 8);
      memcpy(&flags, value + 16, 4);
      char priceText[64];
      snprintf(priceText, sizeof priceText, "%.17g", price);
      lines.push_back(std::string(reinterpret_cast<const char*>(entry.key.Data())) + "," + std::to_string(entry.time) +
                      "," + std::to_string(volume) + "," + priceText + "," + std::to_string(flags));
      entry.key.Free();
      entry.value.Free();
    }
  }
  spec.Clear();
  return lines;
}

// The numbers of a sink's stderr line "stager-sink: pass N: K keys announced, ...", pass by pass.
inline std::vector<long> KeysAnnouncedPerPass(const std::string& sinkStderr) {
  std::vector<long> keys;
  for (const std::string& line : ReadLines(sinkStderr)) {
    long pass, announced;
    if (sscanf(line.c_str(), "stager-sink: pass %ld: %ld keys announced", &pass, &announced) == 2) {
      keys.push_back(announced);
    }
  }
  return keys;
}

// The key file of a run that first saw the keys s0, s1, ... in that order: per key its length (host
// order, counting the NUL) and its characters with the NUL.
inline std::string KeyFileOf(int keys) {
  std::string file;
  for (int k = 0; k < keys; ++k) {
    file += KeyRecord("s" + std::to_string(k));
  }
  return file;
}

// What a replay run delivered.
struct ReplayResult {
  std::string recovery;              // the replay run's own recovery directory
  std::string stagerErr;             // the stager's standard error
  std::vector<std::string> shipped;  // the records the ship host received, as CSV lines
  std::vector<long> keysAnnounced;   // keys announced, pass by pass
};

// A second stager, in a fresh recovery directory dir/name on the given ports, replays the directory
// `from` to a live ship host; its feed closes at once, and the run ends with its shutdown.
inline ReplayResult ReplayRun(const ScratchDir& dir, const std::string& name, const std::string& spec,
                              const std::string& from, const StagerPorts& ports) {
  ReplayResult result;
  SinkProcess sink(dir, name + "-sink", spec, {"--exit-on-close"});
  result.recovery = dir.MakeSubdir(name);
  auto stager = StartStager(dir, name, spec, result.recovery, sink.Port1(), sink.Port2(), ports, kWindowSeconds, from);
  EXPECT_TRUE(ExitedWith(RunFeeder(dir, spec, dir.WriteFile(name + ".csv", ""), ports), 0));
  EXPECT_TRUE(stager->Wait(kRunTimeoutSeconds));
  result.stagerErr = ReadFileText(dir.File(name + ".err"));
  EXPECT_TRUE(ExitedWith(stager->Status(), 0)) << result.stagerErr;
  EXPECT_TRUE(sink.Process().Wait(kRunTimeoutSeconds));
  EXPECT_TRUE(ExitedWith(sink.Process().Status(), 0)) << ReadFileText(sink.StderrPath());
  result.shipped = ReadLines(sink.CsvPath());
  result.keysAnnounced = KeysAnnouncedPerPass(sink.StderrPath());
  return result;
}

class StagerEndToEnd : public ::testing::Test {
 protected:
  // ReplayRun on ports of its own.
  ReplayResult Replay(const std::string& from) {
    StagerPorts ports;
    return Replay(from, ports);
  }
  // ReplayRun on the given ports, such as those of the run that left `from` behind.
  ReplayResult Replay(const std::string& from, const StagerPorts& ports) {
    return ReplayRun(dir, "replay" + std::to_string(++replays), spec, from, ports);
  }

  ScratchDir dir;
  std::string spec = SpecPath();
  int replays = 0;
};

// Feeds frames over its own connections, so that the feed stays open while queries run.
class OpenFeed {
 public:
  explicit OpenFeed(const StagerPorts& ports, const std::string& specPath = SpecPath()) {
    std::string error;
    sock1 = PeerConnect("127.0.0.1", ports.data1, error);
    sock2 = PeerConnect("127.0.0.1", ports.data2, error);
    EXPECT_GE(sock1, 0) << error;
    EXPECT_GE(sock2, 0) << error;
    EXPECT_EQ(spec.Init(specPath.c_str()), 0);
  }
  // Connects both connections from the loopback address `from` (such as 127.0.0.2), so that feeders
  // that connect at once are told apart by the stager's pairing, which goes by address.
  OpenFeed(const StagerPorts& ports, const char* from) {
    sock1 = ConnectFrom(from, ports.data1);
    sock2 = ConnectFrom(from, ports.data2);
    EXPECT_EQ(spec.Init(SpecPath().c_str()), 0);
  }
  ~OpenFeed() {
    Close();
    spec.Clear();
  }
  void Send(const std::vector<std::string>& lines) {
    const std::vector<unsigned char> frame = FrameOf(lines);
    SendBytes(frame);
  }
  // The frame that Send sends for lines: its length, then the records in wire form.
  std::vector<unsigned char> FrameOf(const std::vector<std::string>& lines) {
    PeerBuffer frame;
    size_t start = PeerBeginFrame(frame);
    std::string error;
    for (const std::string& line : lines) {
      std::vector<std::string> fields;
      size_t from = 0;
      for (size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1) {
        fields.push_back(line.substr(from, comma - from));
      }
      fields.push_back(line.substr(from));
      EXPECT_TRUE(PeerAppendRecordFromCsv(frame, spec, fields, fields.size(), error)) << error;
    }
    PeerEndFrame(frame, start);
    return std::vector<unsigned char>(frame.Data(), frame.Data() + frame.Size());
  }
  // Sends bytes as they are on the first connection: a frame, or only part of one.
  void SendBytes(const std::vector<unsigned char>& bytes) {
    std::string error;
    ASSERT_TRUE(PeerSendAll(sock1, bytes.data(), bytes.size(), error)) << error;
  }
  // Ends the first connection's sending side; the second stays open for what the stager sends back.
  void ShutdownWrite() { shutdown(sock1, SHUT_WR); }
  // The second connection, on which an acknowledged feed receives its acknowledgements.
  int Sock2() const { return sock2; }
  // The zero-length frame that stops the stager at once.
  void SendTerminationMarker() {
    const unsigned char marker[kFrameLengthBytes] = {0, 0, 0, 0};
    std::string error;
    ASSERT_TRUE(PeerSendAll(sock1, marker, sizeof marker, error)) << error;
  }
  static int ConnectFrom(const char* from, int port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, from, &address.sin_addr), 1) << from;
    EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    return sock;
  }
  void Close() {
    if (sock1 >= 0) close(sock1);
    if (sock2 >= 0) close(sock2);
    sock1 = sock2 = -1;
  }

 private:
  suts_tsspec spec{};
  int sock1 = -1;
  int sock2 = -1;
};

// Runs stager-query for key over [from, to] and returns its CSV lines.
inline std::vector<std::string> Query(const ScratchDir& dir, const StagerPorts& ports, const std::string& key,
                                      long from, long to, const std::string& specPath = SpecPath()) {
  ChildProcess query(BuiltProgram("stager-query"),
                     {specPath, "127.0.0.1", std::to_string(ports.query1), std::to_string(ports.query2), key,
                      std::to_string(from), std::to_string(to)},
                     dir.File("query.out"), dir.File("query.err"));
  EXPECT_TRUE(query.Wait(kRunTimeoutSeconds));
  EXPECT_TRUE(ExitedWith(query.Status(), 0)) << ReadFileText(dir.File("query.err"));
  return ReadLines(dir.File("query.out"));
}

// Queries until the record of key at time answers (the receiver has logged it and everything fed before
// it, and the organizer has filed it); false when it does not within the run time-out.
inline bool WaitUntilAccepted(const ScratchDir& dir, const StagerPorts& ports, const std::string& key, long time,
                              const std::string& specPath = SpecPath()) {
  return WaitUntil([&] { return !Query(dir, ports, key, time, time, specPath).empty(); }, kRunTimeoutSeconds, 0);
}
