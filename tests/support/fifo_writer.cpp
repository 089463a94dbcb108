// Test support: a FIFO written by the test and read by a child process.
#include "fifo_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wait_clock.h"

namespace {

// Until the child has opened the reading end, a non-blocking open for writing fails; the deadline, not
// the interval, bounds the wait.
constexpr long kLookMillis = 5;

}  // namespace

FifoWriter::FifoWriter(const std::string& path) : fifo(path) { made = mkfifo(path.c_str(), 0600) == 0; }

FifoWriter::~FifoWriter() { Close(); }

bool FifoWriter::Open(int timeoutSeconds) {
  if (!made) return false;
  const bool opened = WaitUntil(
      [this] {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
      },
      timeoutSeconds, kLookMillis);
  if (opened) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return opened;
}

bool FifoWriter::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void FifoWriter::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
}
