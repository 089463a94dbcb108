// The checked thread start.
#include "utl_thread.h"

#include <string.h>

#include "utl_log.h"
#include "utl_sys.h"

// Starts a thread through the seam and turns a failure into one logged line and false.
bool sutl_StartThread(const char* name, pthread_t& thread, void* (*body)(void*), void* arg) {
  // The result itself is the error number, not -1 with errno, so strerror must be given error.
  const int error = sutl_TheSys().StartThread(&thread, body, arg);
  if (error == 0) return true;
  sutl_Log(sutl_LogLevel::kError, "TMain",
           "TMain: Cannot start: the %s thread cannot be started (%s); free what the system lacks (threads, "
           "memory), then run the same command again\n",
           name, strerror(error));
  return false;
}
