// Whole-buffer file writes and reads.
#include "utl_file.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

long sutl_FileWrite(int fd, const void* buffer, size_t len) {
  const char* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, bytes + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("sutl_FileWrite error: ");
      return -static_cast<long>(done);
    }
    if (n == 0) {
      fputs("sutl_FileWrite error: zero bytes written but no error\n", stderr);
      return static_cast<long>(done);
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(len);
}

int sutl_FileRead(int fd, void* buffer, size_t len) {
  char* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, bytes + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("sutl_FileRead error: ");
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}
