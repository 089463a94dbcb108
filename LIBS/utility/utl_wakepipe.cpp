// The wake pipe.
#include "utl_wakepipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

// Each wake is one byte in a pipe, so several wakes before a drain merge into one readable state.
sutl_WakePipe::sutl_WakePipe() : readEnd(-1), writeEnd(-1) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  readEnd = ends[0];
  writeEnd = ends[1];
}

sutl_WakePipe::~sutl_WakePipe() {
  if (readEnd >= 0) close(readEnd);
  if (writeEnd >= 0) close(writeEnd);
}

void sutl_WakePipe::Wake() {
  if (writeEnd < 0) return;
  // A signal handler may interrupt code that has yet to read its own errno.
  const int savedErrno = errno;
  const char byte = 1;
  ssize_t written;
  do {
    written = write(writeEnd, &byte, 1);
  } while (written < 0 && errno == EINTR);
  errno = savedErrno;  // EAGAIN: the pipe is full, so it is readable already
}

void sutl_WakePipe::Drain() {
  char bytes[64];
  // With 100 bytes pending, reads return 64, 36, then -1 on the empty pipe.
  while (read(readEnd, bytes, sizeof bytes) > 0) {
  }
}
