// stager-run's own lines on standard error (see run_log.h).
#include "run_log.h"

#include <stdarg.h>
#include <stdio.h>

#include "utl_log.h"

void RunSay(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // One write, so the line never interleaves with a stager line passed through at the same time.
  sutl_Log(sutl_LogLevel::kInfo, kRunTool, "%s: %s\n", kRunTool, text);
}
