// Test support for the metrics endpoint: the real HTTP client (curl) and exposition parser (promtool)
// run as child processes, a raw loopback HTTP exchange for requests no real client would send, figures
// read out of an exposition text, and a stager with its metrics endpoint, started and waited for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"
#include "stager_run.h"

// The full path of a program found on PATH, or "" when there is none.
std::string SystemProgram(const std::string& name);

struct HttpReply {
  int status;  // the HTTP status, or 0 when curl got no response
  std::string body;
};
// The request method curl uses.
enum class HttpMethod { kGet, kHead };
// A GET (or HEAD) of http://127.0.0.1:port/path by curl, within a generous time-out.
HttpReply CurlGet(const ScratchDir& dir, int port, const std::string& path, HttpMethod method = HttpMethod::kGet);

// Sends bytes to 127.0.0.1:port and returns everything received until the server closes (or
// timeoutSeconds pass: then closed is false).
struct RawExchange {
  std::string received;
  bool closed;
};
RawExchange HttpExchange(int port, const std::string& bytes, int timeoutSeconds);

// Runs `promtool check metrics` on text; returns its exit status and sets output to what it printed.
int PromtoolCheckMetrics(const ScratchDir& dir, const std::string& text, std::string& output);

// The value of the sample line "series value" in an exposition text (series with its labels, exactly
// as written); -1 when there is no such line.
double SampleValue(const std::string& exposition, const std::string& series);

// A stager that listens on 127.0.0.1 only and serves its metrics on a port of its own, shipping to a
// sink of its own (NAME "sink", CSV, ending when the ship link closes).
struct MeteredStager {
  std::unique_ptr<SinkProcess> sink;
  std::unique_ptr<ChildProcess> stager;
};
// Starts the sink, then the stager (its files named "stager", recovery directory "recovery") with
// --bind 127.0.0.1, --metrics 127.0.0.1:metricsPort and options, and waits until /-/ready answers
// 200; false when it does not within timeoutSeconds.
[[nodiscard]] bool StartMeteredStager(const ScratchDir& dir, const std::string& spec, const StagerPorts& ports,
                                      int metricsPort, int windowSeconds, const std::vector<std::string>& options,
                                      int timeoutSeconds, MeteredStager& started);
