// Test support: starting the project's programs as child processes with their output captured in files,
// and ending them by pid. A ChildProcess that goes out of scope kills and reaps its child, so nothing a
// test starts outlives it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
 public:
  // Starts program with args; standard output and standard error go to the given files (truncated),
  // standard input comes from stdinPath (or /dev/null when empty).
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& stdoutPath,
               const std::string& stderrPath, const std::string& stdinPath = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid; }
  // Waits up to timeoutSeconds for the child to end. Returns true when it ended; Status() then holds its
  // wait status. On time-out the child is killed (SIGKILL) and false is returned.
  bool Wait(int timeoutSeconds);
  void Kill(int signal);
  bool Exited() const { return !running; }
  int Status() const { return status; }

 private:
  pid_t pid = -1;
  bool running = false;
  int status = 0;
};

// The full path of a program built by this project (STAGER_BIN_DIR).
std::string BuiltProgram(const std::string& name);
// The whole content of a file ("" when it cannot be read).
std::string ReadFileText(const std::string& path);
// Waits up to timeoutSeconds until the file contains needle (polling the file, which a child process
// writes); returns whether it did.
bool WaitForFileText(const std::string& path, const std::string& needle, int timeoutSeconds);
