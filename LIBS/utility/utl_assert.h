// The internal-error report: how the system ends when one of its invariants is broken or a write it
// cannot do without fails. The report names the message and the place, then the process ends by SIGINT.
#pragma once

// Writes the two report lines to standard error, sets SIGINT's disposition to the default, unblocks it
// in the calling thread and raises it there, so that no signal-waiting thread can take it. Never
// returns (the exit that follows the raise is never reached).
[[noreturn]] void sutl_InternalError(const char* message, const char* file, unsigned line);

// Reports an internal error at the place where it is written.
#define SUTL_INTERNAL_ERROR(message) sutl_InternalError((message), __FILE__, __LINE__)

// Reports an internal error when the condition does not hold.
#define SUTL_ASSERT(condition, message) \
  do {                                  \
    if (!(condition)) {                 \
      SUTL_INTERNAL_ERROR(message);     \
    }                                   \
  } while (0)
