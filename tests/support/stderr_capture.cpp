// Test support: the descriptor swap of StreamCapture (stderr_capture.h).
#include "stderr_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

StreamCapture::StreamCapture(FILE* stream) : stream_(stream), fd_(fileno(stream)) {
  fflush(stream_);
  file_ = tmpfile();
  saved_ = dup(fd_);
  EXPECT_NE(file_, nullptr) << "no temporary file for the capture";
  EXPECT_GE(saved_, 0) << "cannot duplicate descriptor " << fd_;
  if (file_ == nullptr || saved_ < 0) return;
  EXPECT_GE(dup2(fileno(file_), fd_), 0) << "cannot point descriptor " << fd_ << " at the capture";
}

StreamCapture::~StreamCapture() { Take(); }

std::string StreamCapture::Take() {
  std::string text;
  if (saved_ >= 0) {
    fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  if (file_ != nullptr) {
    const int fd = fileno(file_);
    char chunk[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n) text.append(chunk, n);
    fclose(file_);
    file_ = nullptr;
  }
  return text;
}
