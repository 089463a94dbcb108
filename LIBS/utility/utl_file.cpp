// Whole-buffer file writes and reads.
#include "utl_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "utl_log.h"
#include "utl_sys.h"

// One write may take only part of the buffer, so the loop resumes at bytes + done: with len 10 and
// a first write of 6, the second offers the last 4.
long sutl_FileWrite(int fd, const void* buffer, size_t len) {
  const char* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < len) {
    ssize_t n = sutl_TheSys().Write(fd, bytes + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sutl_LogErrno(sutl_LogLevel::kError, "", "sutl_FileWrite error: ");
      // If the first write fails, this is 0 rather than a negative number, so callers detect
      // failure by comparing the result with len.
      return -static_cast<long>(done);
    }
    if (n == 0) {
      sutl_Log(sutl_LogLevel::kError, "", "sutl_FileWrite error: zero bytes written but no error\n");
      // A write returning 0 sets no errno; assigning it after the log call keeps logging from
      // overwriting it.
      errno = EIO;
      return static_cast<long>(done);
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(len);
}

void sutl_ReportFileFailure(const char* action, const char* path, int error) {
  sutl_Log(sutl_LogLevel::kError, "", "ERROR: cannot %s %s: %s\n", action, path, strerror(error));
}

int sutl_FileRead(int fd, void* buffer, size_t len) {
  char* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, bytes + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sutl_LogErrno(sutl_LogLevel::kError, "", "sutl_FileRead error: ");
      return -1;
    }
    // End of file is no error: the short count tells the caller.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int sutl_CreateExclusiveOrAbort(const char* path, mode_t mode) {
  int fd;
  do {
    // O_EXCL makes an existing path fail with EEXIST, so its contents stay untouched.
    fd = sutl_TheSys().Open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    sutl_Log(sutl_LogLevel::kError, "", "ERROR: File %s could not be created: \n : %s\n", path, strerror(errno));
    abort();
  }
  return fd;
}
