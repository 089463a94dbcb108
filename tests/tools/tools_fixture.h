// Test fixtures for the peer tools: loopback listeners and connections with time-outs (so a tool that
// hangs fails the test instead of stalling it), byte strings written as lists of numbers, spec files in
// a scratch directory, and a table of tool runs that must end at once with a given status and message.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "child_process.h"
#include "peer_frame.h"
#include "peer_socket.h"
#include "peer_spec.h"
#include "scratch_dir.h"
#include "wire_bytes.h"

// Generous bound for anything a child process must do on a loaded machine.
constexpr int kToolTimeoutSeconds = 60;

inline Bytes MakeBytes(std::initializer_list<int> values) {
  Bytes bytes;
  for (int v : values) bytes.push_back(static_cast<unsigned char>(v));
  return bytes;
}

// A payload framed by the peer library: its length prefix, then the payload.
inline Bytes Framed(const Bytes& payload) {
  PeerBuffer out;
  PeerAppendFrame(out, payload.data(), payload.size());
  return Bytes(out.Data(), out.Data() + out.Size());
}

// A listening socket on 127.0.0.1 at a free port, closed with the object.
class LoopbackListener {
 public:
  LoopbackListener() {
    std::string error;
    sock = PeerListen("127.0.0.1", 0, port, error);
  }
  ~LoopbackListener() {
    if (sock >= 0) close(sock);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port; }
  std::string PortText() const { return std::to_string(port); }
  // Accepts one connection within kToolTimeoutSeconds; -1 when none came. Reads on the connection
  // time out after kToolTimeoutSeconds as well.
  int Accept() const {
    struct pollfd ready = {sock, POLLIN, 0};
    if (poll(&ready, 1, kToolTimeoutSeconds * 1000) != 1) return -1;
    std::string error;
    int conn = PeerAccept(sock, nullptr, error);
    if (conn >= 0) SetReceiveTimeout(conn);
    return conn;
  }

  static void SetReceiveTimeout(int sock) {
    struct timeval limit = {kToolTimeoutSeconds, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

 private:
  int sock = -1;
  int port = 0;
};

// A connected socket, closed with the object (or earlier by Close).
class Connection {
 public:
  explicit Connection(int fd = -1) : sock(fd) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int Fd() const { return sock; }
  void Reset(int fd) {
    Close();
    sock = fd;
  }
  void Close() {
    if (sock >= 0) close(sock);
    sock = -1;
  }

 private:
  int sock;
};

// A spec loaded from text through a scratch file, cleared with the object.
class LoadedSpec {
 public:
  explicit LoadedSpec(const std::string& text) {
    path = dir.WriteFile("spec", text);
    loaded = PeerLoadSpec(spec, path.c_str(), "test");
  }
  ~LoadedSpec() { spec.Clear(); }
  LoadedSpec(const LoadedSpec&) = delete;
  LoadedSpec& operator=(const LoadedSpec&) = delete;
  bool Loaded() const { return loaded; }
  const suts_tsspec& Spec() const { return spec; }
  const std::string& Path() const { return path; }

 private:
  ScratchDir dir;
  std::string path;
  suts_tsspec spec{};
  bool loaded = false;
};

// The spec used by most tool tests: key int32, then int64, string64 and float64 values.
constexpr const char* kMixedSpec = "trades\nint32 id\nint64 qty\nstring64 venue\nfloat64 price\n";

// Every byte a peer sends on sock until it closes (or the receive time-out ends the wait).
inline Bytes ReadUntilClosed(int sock) {
  Bytes all;
  unsigned char chunk[65536];
  ssize_t got;
  while ((got = read(sock, chunk, sizeof chunk)) > 0) all.insert(all.end(), chunk, chunk + got);
  return all;
}

// Sends bytes on sock whole; false when the peer is gone.
inline bool SendBytes(int sock, const Bytes& bytes) {
  std::string error;
  return PeerSendAll(sock, bytes.data(), bytes.size(), error);
}

// The wait status of a child that exited normally with status, for EXPECT_EQ against Status().
inline int ExitedWith(int status) { return status << 8; }

// A run of a tool that ends at once: its arguments, its exit status and a text its standard error holds.
struct ToolRun {
  std::vector<std::string> args;
  int status;
  std::string message;
};

// Runs the tool once per entry of runs and checks how each run ended. A run that exits with 0 is asking
// for --help: its standard output must hold "Usage: TOOL".
inline void ExpectToolRuns(const std::string& tool, const ScratchDir& dir, const std::vector<ToolRun>& runs) {
  for (const ToolRun& run : runs) {
    SCOPED_TRACE(run.message);
    ChildProcess child(BuiltProgram(tool), run.args, dir.File("out"), dir.File("err"));
    ASSERT_TRUE(child.Wait(kToolTimeoutSeconds));
    const std::string err = ReadFileText(dir.File("err"));
    EXPECT_EQ(child.Status(), ExitedWith(run.status)) << err;
    EXPECT_NE(err.find(run.message), std::string::npos) << err;
    if (run.status == 0) {
      EXPECT_NE(ReadFileText(dir.File("out")).find("Usage: " + tool), std::string::npos);
    }
  }
}
