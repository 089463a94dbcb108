// One run of the stager as stager-run's child (see run_stager.h).
#include "run_stager.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peer_exit.h"
#include "run_log.h"
#include "run_notify.h"
#include "utl_clock.h"
#include "utl_log.h"

namespace {

// The stager's lines that stager-run acts on. Each is one write of the stager's main thread, but the
// organizer writes its own lines in pieces, so one of them may stand in the middle of a line read here.
constexpr const char kReadyLine[] = "TMain: Ready: ";
constexpr const char kReplayDoneLine[] = "TMain: Replay done: ";
// A line longer than this is passed through in pieces.
constexpr size_t kMaxLine = 64 * 1024;

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  return set;
}

const char* StopName(int signal) { return signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

bool Holds(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

// Every disposition back to its default: a program inherits ignored signals across exec, and a stager
// started with SIGINT ignored would never see the stop it is sent. The numbers glibc keeps for itself
// are refused (EINVAL) and need nothing.
void DefaultEverySignal() {
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &byDefault, nullptr);
  }
}

// In the child, between fork and exec: stop gracefully when stager-run dies, take the pipe as standard
// error, get the signal mask and dispositions a program expects.
[[noreturn]] void BecomeStager(const std::string& program, const std::vector<std::string>& args, pid_t parent,
                               int errRead, int errWrite) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(kPeerExitCannotExec);  // stager-run died before the line above
  // A process group of its own: a Ctrl-C in stager-run's terminal reaches the stager once, passed on by
  // stager-run, instead of twice (which the stager takes as the second, immediate stop).
  setpgid(0, 0);
  dup2(errWrite, STDERR_FILENO);  // the copy keeps no close-on-exec flag
  // The stager holds the pipe's read end as well, so that once stager-run is gone its lines go unread
  // into the pipe instead of ending it by SIGPIPE in the middle of its graceful stop.
  fcntl(errRead, F_SETFD, 0);
  DefaultEverySignal();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  sutl_Log(sutl_LogLevel::kError, kRunTool, "stager-run: cannot run the stager %s: %s\n", program.c_str(),
           strerror(errno));
  _exit(kPeerExitCannotExec);
}

// The running stager. Every signal stager-run sends it goes through here, so that none goes once it
// has been reaped (its pid may then be another process's), and a stop stager-run asks for itself is
// never the stager's second stop signal, which would end it at once.
class StagerChild {
 public:
  StagerChild(pid_t child, RunSignals& handled) : pid(child), signals(handled) {}
  // A stop signal stager-run received: passed on, unless it is the first and stager-run has asked the
  // stager to stop already (which the stager would take as the first).
  void PassOn(int signal) {
    signals.NoteStop(signal);
    if (asked && !passedOn) {
      RunSay("%s: the stager (pid %d) is stopping already; stager-run stops with it", StopName(signal),
             static_cast<int>(pid));
    } else {
      RunSay("passing %s to the stager (pid %d)", StopName(signal), static_cast<int>(pid));
      Send(signal);
    }
    passedOn = true;
  }
  // stager-run's own stop (a replay done in a private run, new settings): SIGTERM, once, unless a stop
  // signal went to the stager already.
  void Stop() {
    if (!asked && !passedOn) Send(SIGTERM);
    asked = true;
  }
  // Reaps the stager when it has ended (waiting for it with block); returns whether it has.
  bool Reap(int& waitStatus, bool block) {
    if (!reaped && waitpid(pid, &waitStatus, block ? 0 : WNOHANG) == pid) reaped = true;
    return reaped;
  }

 private:
  void Send(int signal) {
    if (!reaped) kill(pid, signal);
  }

  const pid_t pid;
  RunSignals& signals;
  bool asked = false;     // stager-run sent SIGTERM of its own
  bool passedOn = false;  // a stop signal stager-run received was passed on, or held back
  bool reaped = false;
};

// Passes the stager's complete lines through and reports the ones stager-run acts on.
class LineReader {
 public:
  LineReader(RunWatcher& listener, RunOutcome& result, StagerChild& running)
      : watcher(listener), outcome(result), child(running) {}
  // Reads what the pipe holds; false at its end.
  bool Read(int fd) {
    char chunk[8192];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
      if (!pending.empty()) Line(pending + "\n");
      pending.clear();
      return false;
    }
    pending.append(chunk, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      Line(pending.substr(start, end + 1 - start));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      Line(pending);
      pending.clear();
    }
    return true;
  }

 private:
  void Line(const std::string& line) {
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
      // stager-run's own standard error is gone; the stager's lines are still read, to act on them.
    }
    if (Holds(line, kReadyLine) && !outcome.ready) {
      outcome.ready = true;
      watcher.OnReady();
    } else if (Holds(line, kReplayDoneLine) && !outcome.replayDone) {
      outcome.replayDone = true;
      if (watcher.OnReplayDone()) child.Stop();
    }
  }

  RunWatcher& watcher;
  RunOutcome& outcome;
  StagerChild& child;
  std::string pending;
};

}  // namespace

RunSignals::RunSignals() {
  sigset_t set = HandledSignals();
  if (sigprocmask(SIG_BLOCK, &set, nullptr) == 0) fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    RunSay("cannot set up signal handling: %s", strerror(errno));
    return;
  }
  // An ignored signal is dropped before the descriptor can see it, and an ignored SIGCHLD leaves no
  // child to wait for: stager-run started with any of them ignored takes them all the same.
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaction(signal, &byDefault, nullptr);
}

RunSignals::~RunSignals() {
  if (fd >= 0) close(fd);
}

void RunSignals::NoteStop(int signal) {
  if (stopSignal != 0) return;
  stopSignal = signal;
  RunNotify("STOPPING=1");
}

int RunSignals::Take() {
  struct signalfd_siginfo info;
  if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

int ShellStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return kPeerExitSignalBase + WTERMSIG(waitStatus);
  return kPeerExitFailure;
}

bool RunStager(const std::string& program, const std::vector<std::string>& args, RunSignals& signals,
               RunWatcher& watcher, RunOutcome& outcome) {
  outcome = RunOutcome();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return RunSay("cannot make a pipe: %s", strerror(errno)), false;
  const pid_t parent = getpid();
  const double started = sutl_MonotonicSeconds();
  const pid_t pid = fork();
  if (pid < 0) {
    RunSay("cannot start the stager: %s", strerror(errno));
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  if (pid == 0) BecomeStager(program, args, parent, pipeFds[0], pipeFds[1]);
  close(pipeFds[1]);
  RunSay("stager pid %d started", static_cast<int>(pid));
  StagerChild child(pid, signals);
  // A stop signal that came before the start is passed on at once.
  if (signals.StopSignal() != 0) child.PassOn(signals.StopSignal());

  LineReader lines(watcher, outcome, child);
  bool pipeOpen = true;
  bool exited = false;
  while (pipeOpen || !exited) {
    struct pollfd fds[2] = {{signals.Fd(), POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
    if (poll(fds, pipeOpen ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      RunSay("poll failed: %s", strerror(errno));
      break;
    }
    if (pipeOpen && fds[1].revents != 0) pipeOpen = lines.Read(pipeFds[0]);
    if (fds[0].revents == 0) continue;
    while (int signal = signals.Take()) {
      if (signal == SIGCHLD) continue;
      if (signal != SIGHUP) {
        child.PassOn(signal);
      } else if (signals.StopSignal() != 0) {
        RunSay("SIGHUP: stager-run is stopping; the configuration is not read again");
      } else if (watcher.OnHangup()) {
        child.Stop();
      }
    }
    exited = child.Reap(outcome.waitStatus, false);
  }
  close(pipeFds[0]);
  if (!exited && !child.Reap(outcome.waitStatus, true)) {
    RunSay("cannot wait for the stager (pid %d): %s", static_cast<int>(pid), strerror(errno));
  }
  outcome.seconds = sutl_MonotonicSeconds() - started;
  return true;
}
