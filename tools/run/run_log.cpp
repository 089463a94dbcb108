// stager-run's own lines on standard error (see run_log.h).
#include "run_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

void RunSay(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const std::string line = std::string("stager-run: ") + text + "\n";
  // One write, so the line never interleaves with a stager line passed through at the same time.
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) return;
}
