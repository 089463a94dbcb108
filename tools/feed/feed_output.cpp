// Framing and large writes of stager-feed's output.
#include "feed_output.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "peer_frame.h"

FeedOutput::FeedOutput(int fd, bool isSocket, long recordsPerFrame, FeedProgress& progress)
    : fd_(fd), isSocket_(isSocket), recordsPerFrame_(recordsPerFrame), progress_(progress) {}

PeerBuffer& FeedOutput::RecordBuffer() {
  if (!frameOpen_) {
    frameStart_ = PeerBeginFrame(buffer_);
    frameOpen_ = true;
    recordsInFrame_ = 0;
  }
  return buffer_;
}

void FeedOutput::EndFrame() {
  PeerEndFrame(buffer_, frameStart_);
  frameOpen_ = false;
  ++framesBuffered_;
  recordsBuffered_ += recordsInFrame_;
}

bool FeedOutput::RecordAdded() {
  ++recordsInFrame_;
  if (recordsInFrame_ >= recordsPerFrame_ ||
      buffer_.Size() - frameStart_ - kPeerFrameHeaderBytes >= kFrameContentLimit) {
    EndFrame();
    if (buffer_.Size() >= kWriteBytes) return WriteBuffered();
  }
  return !failed_;
}

void FeedOutput::CloseFrame() {
  if (!frameOpen_) return;
  if (recordsInFrame_ > 0) {
    EndFrame();
  } else {
    // Every record of this frame failed to encode: drop its header, or it would go out as the
    // zero-length frame that stops the stager.
    buffer_.Truncate(frameStart_);
    frameOpen_ = false;
  }
}

bool FeedOutput::SendPending() {
  CloseFrame();
  return buffer_.Size() == 0 ? !failed_ : WriteBuffered();
}

bool FeedOutput::Finish(bool terminate) {
  CloseFrame();
  if (terminate) {
    PeerEndFrame(buffer_, PeerBeginFrame(buffer_));
    ++framesBuffered_;
  }
  return WriteBuffered();
}

bool FeedOutput::WriteRaw(const unsigned char* bytes, size_t n) {
  if (failed_) return false;
  if (isSocket_) {
    std::string error;
    if (!PeerSendAll(fd_, bytes, n, error)) {
      fprintf(stderr, "stager-feed: sending to the stager failed: %s\n", error.c_str());
      failed_ = true;
    }
    return !failed_;
  }
  while (n > 0) {
    ssize_t written = write(fd_, bytes, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      fprintf(stderr, "stager-feed: writing the frames file failed: %s\n",
              written < 0 ? strerror(errno) : "nothing written");
      failed_ = true;
      return false;
    }
    bytes += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

bool FeedOutput::WriteBuffered() {
  bool written = WriteRaw(buffer_.Data(), buffer_.Size());
  if (written) progress_.Add(recordsBuffered_, framesBuffered_, buffer_.Size());
  buffer_.Clear();
  framesBuffered_ = 0;
  recordsBuffered_ = 0;
  return written;
}
