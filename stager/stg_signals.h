// Stop signals: SIGTERM or SIGINT from outside the process asks for the graceful stop, the same as a
// closed feed; a second one while the stager shuts down ends the process at once, but never before
// the log's buffer is written out, so the recovery files always hold every accepted record.
#pragma once

#include "utl_stopnotice.h"

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts afterwards, and
// starts the signal thread, which takes them with sigwaitinfo: no thread is interrupted by them and
// no handler runs. The first raises stop; a later one ends the process with kSignalExitStatusBase
// plus its number once suts_StgLogWrittenOut has been called (at once when it already has). The
// internal-error report still ends the process by SIGINT: it unblocks and raises SIGINT in its own
// thread. Call once, first thing in main. Returns false, with errno set, when the thread cannot start.
// Requires: stop and recoveryPath (named in the messages) live until the process ends.
bool suts_StgStartSignalWatch(sutl_StopNotice& stop, const char* recoveryPath);

// Main thread, once no record will be logged any more and the log's buffer has been written out:
// from now on a second stop signal ends the process at once; when one already came, ends it now.
void suts_StgLogWrittenOut();
