// Test support: what the process writes to standard error (or standard output) while a capture is in
// charge. The stream's descriptor points at an unnamed temporary file from construction until Take or
// the destructor, which put the old descriptor back; writes from every thread are captured.
#pragma once

#include <stdio.h>

#include <string>

class StreamCapture {
 public:
  // captured is stdout or stderr; it is flushed before the capture starts.
  explicit StreamCapture(FILE* captured);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Ends the capture and returns everything written since it started; "" once it has ended.
  std::string Take();

 private:
  FILE* stream;
  int fd;
  int saved = -1;  // the stream's descriptor before the capture; -1 once it is back
  FILE* file = nullptr;
};

// Captures standard error: `StderrCapture err; ...; EXPECT_EQ(err.Take(), "message\n");`
class StderrCapture : public StreamCapture {
 public:
  StderrCapture() : StreamCapture(stderr) {}
};

// Captures standard output.
class StdoutCapture : public StreamCapture {
 public:
  StdoutCapture() : StreamCapture(stdout) {}
};

// What run() writes to standard error.
template <class Run>
std::string StderrOf(Run&& run) {
  StderrCapture capture;
  run();
  return capture.Take();
}
