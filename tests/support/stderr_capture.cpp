// Test support: the descriptor swap of StreamCapture (stderr_capture.h).
#include "stderr_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

StreamCapture::StreamCapture(FILE* captured) : stream(captured), fd(fileno(captured)) {
  // Text buffered before the capture goes to the old descriptor, not into the capture.
  fflush(stream);
  file = tmpfile();
  saved = dup(fd);
  EXPECT_NE(file, nullptr) << "no temporary file for the capture";
  EXPECT_GE(saved, 0) << "cannot duplicate descriptor " << fd;
  if (file == nullptr || saved < 0) return;
  EXPECT_GE(dup2(fileno(file), fd), 0) << "cannot point descriptor " << fd << " at the capture";
}

StreamCapture::~StreamCapture() { Take(); }

std::string StreamCapture::Take() {
  std::string text;
  if (saved >= 0) {
    // Must precede dup2: text still in the stream's buffer belongs to the capture.
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    saved = -1;
  }
  if (file != nullptr) {
    const int fileFd = fileno(file);
    char chunk[4096];
    ssize_t n;
    // Reads from offset 0 without a seek, as the writes through the duplicated descriptor moved
    // the shared file position to the end.
    for (off_t at = 0; (n = pread(fileFd, chunk, sizeof chunk, at)) > 0; at += n) text.append(chunk, n);
    fclose(file);
    file = nullptr;
  }
  return text;
}
