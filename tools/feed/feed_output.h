// Where stager-feed's frames go: the first data connection or a frames file. Records are encoded
// straight into one large buffer, cut into frames of a fixed number of records, and the buffer is
// written out in large calls whenever it has filled up, always at a frame boundary.
#pragma once

#include <stddef.h>

#include "feed_progress.h"
#include "peer_bytes.h"

class FeedOutput {
 public:
  // output is a connected socket when toSocket, else a file open for writing; the caller closes it.
  // frameSize is the number of records in a frame.
  FeedOutput(int output, bool toSocket, long frameSize, FeedProgress& counts);

  // The buffer to append the next record to (a frame is open there). A record that fails to encode
  // must leave nothing behind.
  PeerBuffer& RecordBuffer();
  // Counts the record just appended; ends the frame when it is full and writes when the buffer is.
  // Returns false once writing failed (the reason is on standard error).
  bool RecordAdded();
  // Ends the open frame early and writes everything buffered: for an input that pauses, so that the
  // records read so far reach the stager now rather than when the buffer fills.
  bool SendPending();
  // Ends the open frame, appends the termination marker when terminate, and writes everything left.
  bool Finish(bool terminate);
  // Writes bytes that are already frames, as they are.
  bool WriteRaw(const unsigned char* bytes, size_t n);

 private:
  // Write out once this much is buffered.
  static constexpr size_t kWriteBytes = 4 << 20;
  // A frame also ends once its content reaches this size, far below the largest frame the stager
  // accepts.
  static constexpr size_t kFrameContentLimit = 64 << 20;

  void EndFrame();
  // Ends the open frame if it holds a record, else takes its header back.
  void CloseFrame();
  bool WriteBuffered();

  int fd;
  bool isSocket;
  long recordsPerFrame;
  FeedProgress& progress;
  PeerBuffer buffer;
  // Invariant: frameOpen exactly when buffer ends with a frame begun at frameStart holding
  // recordsInFrame records; buffer holds only whole frames otherwise.
  bool frameOpen = false;
  size_t frameStart = 0;
  long recordsInFrame = 0;
  long framesBuffered = 0;
  long recordsBuffered = 0;
  bool failed = false;
};
