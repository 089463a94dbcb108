// The stager program's main, in the library so that a test build of the program can run it behind a
// fault-injecting platform seam.
#pragma once

// Runs the stager with main's arguments and returns its exit status (stg_exitstatus.h); some ends leave
// the process at once instead (the termination marker, a second stop signal, the internal-error report).
int suts_StgMain(int argc, char** argv);
