// Test support: child processes with captured output.
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "wait_clock.h"

namespace {

// The exit status of a child that could not run its program; also the status of a child that could not
// be started at all, so that a failed fork never reads as success.
constexpr int kCannotRun = 127;

// The interval between checks of a file that a child writes, or of a child without a pidfd. A file
// offers no descriptor to block on; the deadline, not the interval, bounds the wait.
constexpr long kLookMillis = 5;

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& stdoutPath, const std::string& stderrPath, const std::string& stdinPath) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid = fork();
  if (pid == 0) {
    // Nothing a test starts outlives it, even a test process killed outright (a time-out of the test
    // runner): the child is killed when the thread that started it ends, or at once when that has
    // already happened. Every test starts its children from its own main thread.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(kCannotRun);
    int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
    int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(kCannotRun);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(program.c_str(), argv.data());
    _exit(kCannotRun);
  }
  running = pid > 0;
  if (!running) status = kCannotRun << 8;
}

ChildProcess::~ChildProcess() {
  if (running) {
    Kill(SIGKILL);
    Wait(60);
  }
}

bool ChildProcess::Wait(int timeoutSeconds) {
  if (!running) return true;
  // A pid descriptor becomes readable when the child ends, so the wait blocks instead of polling.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    struct pollfd ready = {pidfd, POLLIN, 0};
    int n;
    do {
      n = poll(&ready, 1, timeoutSeconds * 1000);
    } while (n < 0 && errno == EINTR);
    close(pidfd);
  } else {
    WaitUntil([this] { return waitpid(pid, &status, WNOHANG) != 0; }, timeoutSeconds, kLookMillis);
    if (kill(pid, 0) != 0) {
      running = false;
      return true;
    }
  }
  if (waitpid(pid, &status, WNOHANG) == pid) {
    running = false;
    return true;
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  running = false;
  return false;
}

void ChildProcess::Kill(int signal) {
  if (running) kill(pid, signal);
}

std::string BuiltProgram(const std::string& name) { return std::string(STAGER_BIN_DIR) + "/" + name; }

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WaitForFileText(const std::string& path, const std::string& needle, int timeoutSeconds) {
  return WaitUntil([&] { return ReadFileText(path).find(needle) != std::string::npos; }, timeoutSeconds, kLookMillis);
}
