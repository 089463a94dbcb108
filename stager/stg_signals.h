// Stop signals: SIGTERM or SIGINT from outside the process asks for the graceful stop, the same as a
// closed feed; a second one while the stager shuts down ends the process at once, but never before
// the log's buffer is written out, so the recovery files always hold every accepted record. SIGHUP,
// which asks a service to reload, changes nothing: the stager says so in one line and goes on.
#pragma once

#include "utl_stopnotice.h"

// Makes the stop notice, blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every
// thread it starts afterwards (so it must come before the first thread start), and starts the signal thread, which
// takes them with sigwaitinfo: no thread is interrupted by them and no handler runs. The first raises the notice; a
// later one ends the process with kSignalExitStatusBase plus its number once suts_StgLogWrittenOut has been called (at
// once when it already has). The internal-error report still ends the process by SIGINT: it unblocks and raises SIGINT
// in its own thread. Call once, first thing in main. Returns the notice, which lives as long as the process (the signal
// thread may raise it until the very end), or null when the notice (errno set) or the thread (reported) cannot be made.
// recoveryPath, named in the messages, must live as long.
sutl_StopNotice* suts_StgStartSignalWatch(const char* recoveryPath);

// Main thread, once no record will be logged any more and the log's buffer has been written out:
// from now on a second stop signal ends the process at once; when one already came, ends it now.
void suts_StgLogWrittenOut();
