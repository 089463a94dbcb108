// Test support for the metrics endpoint: the real HTTP client (curl) and exposition parser (promtool)
// run as child processes, a raw loopback HTTP exchange for requests no real client would send, and
// figures read out of an exposition text.
#pragma once

#include <string>

#include "scratch_dir.h"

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
