// Framing and large writes of stager-feed's output.
#include "feed_output.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "peer_frame.h"

// Collects encoded records into frames and frames into large writes. A caller appends one record
// to RecordBuffer and then calls RecordAdded, which ends full frames and writes the buffer once
// enough has gathered; Finish must come last, or the tail stays unsent. A failed write sets failed
// for good, and later writes are refused.
FeedOutput::FeedOutput(int output, bool toSocket, long frameSize, FeedProgress& counts)
    : fd(output), isSocket(toSocket), recordsPerFrame(frameSize), progress(counts) {}

// Opens a frame only when none is open, so after a record that failed to encode the next one
// continues the same frame.
PeerBuffer& FeedOutput::RecordBuffer() {
  if (!frameOpen) {
    frameStart = PeerBeginFrame(buffer);
    frameOpen = true;
    recordsInFrame = 0;
  }
  return buffer;
}

void FeedOutput::EndFrame() {
  PeerEndFrame(buffer, frameStart);
  frameOpen = false;
  ++framesBuffered;
  recordsBuffered += recordsInFrame;
}

bool FeedOutput::RecordAdded() {
  ++recordsInFrame;
  // With 256 records per frame, the 256th ends it. Writing is considered only after a frame has
  // ended, so a header without its final length never goes out.
  if (recordsInFrame >= recordsPerFrame || buffer.Size() - frameStart - kPeerFrameHeaderBytes >= kFrameContentLimit) {
    EndFrame();
    if (buffer.Size() >= kWriteBytes) return WriteBuffered();
  }
  return !failed;
}

void FeedOutput::CloseFrame() {
  if (!frameOpen) return;
  if (recordsInFrame > 0) {
    EndFrame();
  } else {
    // Every record of this frame failed to encode: drop its header, or it would go out as the
    // zero-length frame that stops the stager.
    buffer.Truncate(frameStart);
    frameOpen = false;
  }
}

bool FeedOutput::SendPending() {
  CloseFrame();
  // With nothing buffered no write is made, but an earlier failure is still reported.
  return buffer.Size() == 0 ? !failed : WriteBuffered();
}

bool FeedOutput::Finish(bool terminate) {
  CloseFrame();
  if (terminate) {
    // A frame begun and ended at once has no content, which makes it the termination marker. For
    // 300 records at 256 per frame the totals show 3 frames: 256, 44 and the marker.
    PeerEndFrame(buffer, PeerBeginFrame(buffer));
    ++framesBuffered;
  }
  return WriteBuffered();
}

bool FeedOutput::WriteRaw(const unsigned char* bytes, size_t n) {
  if (failed) return false;
  if (isSocket) {
    std::string error;
    if (!PeerSendAll(fd, bytes, n, error)) {
      fprintf(stderr, "stager-feed: sending to the stager failed: %s\n", error.c_str());
      failed = true;
    }
    return !failed;
  }
  while (n > 0) {
    // A write may take only part of the bytes; the loop goes on with the rest.
    ssize_t written = write(fd, bytes, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      fprintf(stderr, "stager-feed: writing the frames file failed: %s\n",
              written < 0 ? strerror(errno) : "nothing written");
      failed = true;
      return false;
    }
    bytes += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

bool FeedOutput::WriteBuffered() {
  bool written = WriteRaw(buffer.Data(), buffer.Size());
  if (written) progress.Add(recordsBuffered, framesBuffered, buffer.Size());
  // Cleared after a failure too; those frames are dropped and not counted.
  buffer.Clear();
  framesBuffered = 0;
  recordsBuffered = 0;
  return written;
}
