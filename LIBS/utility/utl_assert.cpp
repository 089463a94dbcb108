// The internal-error report. It writes with stdio and flushes, then ends the process by SIGINT even
// where the program blocks SIGINT to take it as a stop request or inherited it ignored: the disposition
// is set to the default, the signal unblocked in the reporting thread and raised there, so it is
// delivered to that thread alone.
#include "utl_assert.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

void sutl_InternalError(const char* message, const char* file, unsigned line) {
  fprintf(stderr, "\n\n >>>>>> Internal Error (Assert Failure): %s \n", message);
  fprintf(stderr, "     At file:%s line %u <<<<<<<\n\n", file, line);
  fflush(stderr);
  // A disposition inherited as ignored (a background job of a script) would let the process go on.
  signal(SIGINT, SIG_DFL);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  raise(SIGINT);
  exit(8);
}
