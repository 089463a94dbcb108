// The supervisor's policy: which generation each run of the stager records into and replays, when the
// old generation goes, and whether and when the stager is started again.
//
// Before every start the data directory is tidied (run_generations.h). Then:
//  - no generation holds records: the stager starts on a fresh generation;
//  - one holds records: the stager starts on a new generation replaying it, and the old one is removed
//    when the stager prints its replay-done line;
//  - several hold records (stager-run died while a replay was being taken over, so a newer generation
//    may hold some or all of an older one's records, and new ones): the oldest is first replayed by a
//    private run of the stager (loopback, free ports, no feeder) that is stopped with SIGTERM once its
//    replay is done, which ships what it holds; repeated until one is left. Records may ship twice that
//    way, never zero times.
// A replay that ends before its replay-done line leaves a new generation holding only records of the
// old one (the stager takes its feed after that line), so the new generation is removed.
//
// With restart, a stager that failed is started again after the back-off; in serve mode (serve = yes)
// so is one that ended in any other way but a stop stager-run was asked for or a usage error, a clean
// exit included, since a service runs until it is stopped.
//
// SIGHUP reads the configuration again. New settings stop the running stager with SIGTERM (or end the
// wait before a restart) and the next start takes them, on a new generation that replays what the
// stopped one left, exactly as after a restart. Settings that are unchanged or refused leave everything
// as it was; the data directory cannot change while stager-run runs (it holds the directory's lock).
#pragma once

#include "run_config.h"
#include "run_generations.h"
#include "run_stager.h"

class Supervisor {
 public:
  // argc and argv are read again on SIGHUP.
  Supervisor(int argc, char** argv, const RunConfig& runConfig, RunSignals& handled);
  // Whether the stager program can be run (reported when not).
  [[nodiscard]] bool CanRunStager() const;
  // Runs the stager (again and again with --restart) and returns stager-run's exit status.
  int Run();

 private:
  enum StartResult { kRan, kCannotRun };
  // Tidies, replays older generations privately, then runs the stager once; status is its shell status.
  StartResult StartOnce(int& status, bool& stayedUp);
  // A private replay of old; false when it did not end cleanly (status says how it ended).
  StartResult ReplayPrivately(const Generation& old, int& status);
  enum PauseEnd { kWaited, kStopped, kReloaded };
  // Waits seconds, or until a stop signal or new settings come.
  PauseEnd Pause(double seconds);
  // SIGHUP: reads the configuration again and takes new settings, saying so with what comes next (then);
  // returns whether it took them. Says why, when it does not.
  bool Reload(const char* then);
  std::vector<std::string> StagerArgs(const Generation& into, const Generation* from, bool privateRun);

  const int argCount;  // the command line, read again on SIGHUP
  char** const argValues;
  RunConfig config;
  bool reloaded = false;  // the last run was stopped to take new settings
  RunSignals& signals;
  Generations generations;
  std::string program;
};
