// Where stager-feed's frames go: the first data connection or a frames file. Records are encoded
// straight into one large buffer, cut into frames of a fixed number of records, and the buffer is
// written out in large calls whenever it has filled up, always at a frame boundary. Before each write
// to the stager, and once more at the end, both data connections are checked for a hang-up: the
// stager never writes to them, so a closed end means it has gone, and the feed fails instead of
// reporting records as sent that nobody takes. With --acks the frames go to a FeedAckedLink instead,
// which keeps them until the stager acknowledges them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "feed_acked_link.h"
#include "feed_progress.h"
#include "peer_bytes.h"
#include "peer_signals.h"

class FeedOutput {
 public:
  // output is the first data connection when toSocket (otherConnection is then the second, watched
  // with it), else a file open for writing; the caller closes them. frameSize is the number of records
  // in a frame. A send waits through signals.
  FeedOutput(int output, bool toSocket, int otherConnection, long frameSize, FeedProgress& counts,
             PeerSignals* signals);
  // Every frame goes to link, which counts the progress.
  FeedOutput(FeedAckedLink& link, long frameSize, FeedProgress& counts);

  // The buffer to append the next record to (a frame is open there). A record that fails to encode
  // must leave nothing behind.
  PeerBuffer& RecordBuffer();
  // Counts the record just appended; ends the frame when it is full and writes when the buffer is.
  // Returns false once writing failed (the reason is on standard error).
  bool RecordAdded();
  // Ends the open frame early and writes everything buffered: for an input that pauses, so that the
  // records read so far reach the stager now rather than when the buffer fills.
  bool SendPending();
  // Returns once input is readable: at once, unless the frames go to a FeedAckedLink, which goes on
  // sending and reading acknowledgements meanwhile. False once sending failed.
  bool AwaitInput(int input);
  // Ends the open frame, appends the termination marker when terminate, and writes everything left.
  // To the stager, fails when a connection has hung up by then (unless a termination marker went
  // out, after which the stager ends by itself).
  bool Finish(bool terminate);
  // Writes n bytes that are already frameCount whole frames, as they are; frame i holds frameRecords[i]
  // records (0 for a termination marker).
  bool WriteFrames(const unsigned char* bytes, size_t n, const uint32_t* frameRecords, size_t frameCount);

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
  // Writes bytes that are frames holding records records, and a termination marker when marker.
  bool WriteRaw(const unsigned char* bytes, size_t n, long records, bool marker);
  // Whether a data connection has hung up (reported, with notTaken records the stager did not take).
  bool StagerGone(long notTaken);
  // "stager-feed: N records were sent before; at least M records were not taken".
  void ReportNotTaken(long notTaken) const;

  int fd;
  bool isSocket;
  FeedAckedLink* acked = nullptr;
  int second;  // the second data connection, or -1
  PeerSignals* stopSignals;
  bool markerSent = false;  // a termination marker went out: the stager ends, and may close, by itself
  long recordsPerFrame;
  FeedProgress& progress;
  PeerBuffer buffer;
  // Invariant: frameOpen exactly when buffer ends with a frame begun at frameStart holding
  // recordsInFrame records; buffer holds only whole frames otherwise.
  bool frameOpen = false;
  size_t frameStart = 0;
  long recordsInFrame = 0;
  std::vector<uint32_t> bufferedFrameRecords;  // the records of each whole frame in buffer
  bool failed = false;
};
