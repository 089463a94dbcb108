// The stop notice: an atomic flag and a pipe that holds one byte once the flag is raised.
#include "utl_stopnotice.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

sutl_StopNotice::sutl_StopNotice() : raised(false), readEnd(-1), writeEnd(-1) {
  int ends[2];
  if (pipe(ends) != 0) return;
  for (int end : ends) fcntl(end, F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFL, O_NONBLOCK);
  readEnd = ends[0];
  writeEnd = ends[1];
}

sutl_StopNotice::~sutl_StopNotice() {
  if (readEnd >= 0) close(readEnd);
  if (writeEnd >= 0) close(writeEnd);
}

void sutl_StopNotice::Raise() {
  if (raised.exchange(true, std::memory_order_acq_rel)) return;
  if (writeEnd < 0) return;
  const int savedErrno = errno;  // a signal handler must leave errno as it found it
  const char byte = 1;
  ssize_t written;
  do {
    written = write(writeEnd, &byte, 1);
  } while (written < 0 && errno == EINTR);
  errno = savedErrno;
}
