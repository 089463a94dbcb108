// One run of the stager as stager-run's child: started with its standard error on a pipe that
// stager-run reads line by line (passing each line through and watching for the ready and replay-done
// lines), sent SIGTERM by the kernel when stager-run dies (so that it stops gracefully), and sent
// SIGTERM and SIGINT when stager-run receives them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Signals stager-run handles itself: SIGTERM and SIGINT (passed on), SIGHUP (re-read the configuration)
// and SIGCHLD. Blocked in stager-run and read through a signal descriptor; every signal is back to its
// default, unblocked, in the stager.
class RunSignals {
 public:
  RunSignals();
  ~RunSignals();
  RunSignals(const RunSignals&) = delete;
  RunSignals& operator=(const RunSignals&) = delete;
  bool Ok() const { return fd >= 0; }
  int Fd() const { return fd; }
  // The next pending signal (0 when none).
  int Take();
  // Whether SIGTERM or SIGINT has come; the first one's number.
  int StopSignal() const { return stopSignal; }
  // Notes a stop signal; the first one tells the service manager that stager-run is stopping.
  void NoteStop(int signal);

 private:
  int fd = -1;
  int stopSignal = 0;
};

// What stager-run learns while a run goes on; the callbacks come from Run's loop.
class RunWatcher {
 public:
  virtual ~RunWatcher() = default;
  virtual void OnReady() {}
  // Returns true to end the run with SIGTERM.
  virtual bool OnReplayDone() { return false; }
  // SIGHUP came; returns true to end the run with SIGTERM (the next run takes new settings).
  virtual bool OnHangup() { return false; }
};

struct RunOutcome {
  int waitStatus = 0;
  bool ready = false;
  bool replayDone = false;
  double seconds = 0;  // from start to exit
};

// Starts program with args and runs it to its end; SIGTERM or SIGINT received meanwhile is passed on,
// except the first one after stager-run itself has sent the stager SIGTERM (a second one would end the
// stager at once). Returns false only when the stager could not be started (reported).
[[nodiscard]] bool RunStager(const std::string& program, const std::vector<std::string>& args, RunSignals& signals,
                             RunWatcher& watcher, RunOutcome& outcome);

// The status a shell would give for a wait status: the exit status, or 128+N for death by signal N.
int ShellStatus(int waitStatus);
