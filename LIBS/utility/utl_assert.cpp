// The internal-error report. It writes with stdio and flushes, then raises SIGINT (no handler is
// installed anywhere in the system, so that ends the process).
#include "utl_assert.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void sutl_InternalError(const char* message, const char* file, unsigned line) {
  fprintf(stderr, "\n\n >>>>>> Internal Error (Assert Failure): %s \n", message);
  fprintf(stderr, "     At file:%s line %u <<<<<<<\n\n", file, line);
  fflush(stderr);
  kill(getpid(), SIGINT);
  exit(8);
}
