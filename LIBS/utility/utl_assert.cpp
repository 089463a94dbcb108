// The internal-error report. It writes through the log function, in one write, then ends the process
// by SIGINT even where the program blocks SIGINT to take it as a stop request or inherited it ignored:
// the disposition is set to the default, the signal unblocked in the reporting thread and raised there,
// so it is delivered to that thread alone.
#include "utl_assert.h"

#include <signal.h>
#include <stdlib.h>

#include "utl_log.h"

void sutl_InternalError(const char* message, const char* file, unsigned line) {
  // The thread is not known here: the report carries no thread tag.
  sutl_Log(sutl_LogLevel::kError, "",
           "\n\n >>>>>> Internal Error (Assert Failure): %s \n     At file:%s line %u <<<<<<<\n\n", message, file,
           line);
  // A disposition inherited as ignored (a background job of a script) would let the process go on.
  signal(SIGINT, SIG_DFL);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  raise(SIGINT);
  exit(8);
}
