// Framing and large writes of stager-feed's output.
#include "feed_output.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "feed_options.h"
#include "peer_frame.h"
#include "peer_socket.h"
#include "utl_log.h"

// Gathers encoded records into frames in one buffer and passes whole frames to a socket, a file or
// a FeedAckedLink. A caller takes the buffer from RecordBuffer, appends one record and calls
// RecordAdded, which closes a full frame and writes once enough bytes have gathered; Finish comes
// last and pushes out the rest. bufferedFrameRecords runs parallel to the frames in the buffer, so
// a write knows how many records it carries. The first failure sets failed, after which nothing
// more is sent.
FeedOutput::FeedOutput(int output, bool toSocket, int otherConnection, long frameSize, FeedProgress& counts,
                       PeerSignals* signals)
    : fd(output),
      isSocket(toSocket),
      second(otherConnection),
      stopSignals(signals),
      recordsPerFrame(frameSize),
      progress(counts) {}

FeedOutput::FeedOutput(FeedAckedLink& link, long frameSize, FeedProgress& counts)
    : fd(-1),
      isSocket(true),
      acked(&link),
      second(-1),
      stopSignals(nullptr),
      recordsPerFrame(frameSize),
      progress(counts) {}

PeerBuffer& FeedOutput::RecordBuffer() {
  // A frame is begun only when a record is about to be appended, so a buffer that ends at a frame
  // boundary carries no stray header.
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
  // A count of 0 stands for the termination marker, so both callers end a frame only after
  // counting at least one record in it.
  bufferedFrameRecords.push_back(static_cast<uint32_t>(recordsInFrame));
}

bool FeedOutput::RecordAdded() {
  ++recordsInFrame;
  // The length field is left out of the content size. With 1000 records per frame, the 1000th
  // record closes the frame, but the write waits until the buffer holds 4194304 bytes (4 << 20).
  if (recordsInFrame >= recordsPerFrame || buffer.Size() - frameStart - kFrameLengthBytes >= kFrameContentLimit) {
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
  return buffer.Size() == 0 ? !failed : WriteBuffered();
}

bool FeedOutput::AwaitInput(int input) {
  if (failed) return false;
  if (acked != nullptr && !acked->AwaitInput(input)) failed = true;
  return !failed;
}

bool FeedOutput::Finish(bool terminate) {
  CloseFrame();
  if (terminate) {
    // Nothing is appended between beginning and ending this frame, which makes it the zero-length
    // marker.
    PeerEndFrame(buffer, PeerBeginFrame(buffer));
    bufferedFrameRecords.push_back(0);
  }
  if (!WriteBuffered()) return false;
  if (acked != nullptr) {
    failed = !acked->Finish(false);
    return !failed;
  }
  // A stager that has gone took at best part of what was sent. The stager keeps its connections open
  // until it ends, and ends only after this feed closes them, so the check does not wait.
  if (isSocket && !markerSent && (PeerHungUp(fd) || (second >= 0 && PeerHungUp(second)))) {
    sutl_Log(sutl_LogLevel::kError, kFeedTool,
             "stager-feed: the stager closed the data connection before the feed ended; of the %ld records "
             "sent, some may not have been taken\n",
             progress.Records());
    failed = true;
    return false;
  }
  return true;
}

bool FeedOutput::StagerGone(long notTaken) {
  // Once the marker is out a hang-up is expected, so it is not reported as a failure.
  if (markerSent || !(PeerHungUp(fd) || (second >= 0 && PeerHungUp(second)))) return false;
  sutl_Log(sutl_LogLevel::kError, kFeedTool,
           "stager-feed: sending to the stager failed: the stager closed the data connection\n");
  ReportNotTaken(notTaken);
  return true;
}

void FeedOutput::ReportNotTaken(long notTaken) const {
  sutl_Log(sutl_LogLevel::kError, kFeedTool,
           "stager-feed: %ld records were sent before; at least %ld records were not taken\n", progress.Records(),
           notTaken);
}

bool FeedOutput::WriteRaw(const unsigned char* bytes, size_t n, long records, bool marker) {
  if (failed) return false;
  if (n == 0) return true;
  if (isSocket) {
    if (StagerGone(records)) {
      failed = true;
      return false;
    }
    std::string error;
    const PeerWaitEnd sent = PeerSendWatched(fd, bytes, n, stopSignals, PeerDeadline::Never(), error);
    if (sent != PeerWaitEnd::kReady) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: sending to the stager failed: %s\n",
               sent == PeerWaitEnd::kFailed ? error.c_str() : "stopped by a signal");
      ReportNotTaken(records);
      failed = true;
      return false;
    }
    markerSent = markerSent || marker;
    return true;
  }
  while (n > 0) {
    ssize_t written = write(fd, bytes, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: writing the frames file failed: %s\n",
               written < 0 ? strerror(errno) : "nothing written");
      failed = true;
      return false;
    }
    // write may take only part of the bytes: if 60 of 100 were written, the loop goes on with the
    // last 40.
    bytes += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

// These bytes go out ahead of anything still in buffer, so a caller with frames of its own must
// have no records pending there.
bool FeedOutput::WriteFrames(const unsigned char* bytes, size_t n, const uint32_t* frameRecords, size_t frameCount) {
  if (failed) return false;
  if (acked != nullptr) {
    failed = !acked->Take(bytes, frameRecords, frameCount);
    return !failed;
  }
  long records = 0;
  bool marker = false;
  for (size_t i = 0; i < frameCount; ++i) {
    records += frameRecords[i];
    // Only the zero-length frame, the termination marker, holds no record.
    marker = marker || frameRecords[i] == 0;
  }
  if (!WriteRaw(bytes, n, records, marker)) return false;
  // Counted only after the write succeeded, so when a write fails progress.Records() still gives
  // the records sent before it.
  progress.Add(records, static_cast<long>(frameCount), n);
  return true;
}

bool FeedOutput::WriteBuffered() {
  const bool written =
      WriteFrames(buffer.Data(), buffer.Size(), bufferedFrameRecords.data(), bufferedFrameRecords.size());
  // Cleared together, even after a failure, so the counts keep matching the frames.
  buffer.Clear();
  bufferedFrameRecords.clear();
  return written;
}
