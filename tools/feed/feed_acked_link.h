// stager-feed's acknowledged link (--acks): every frame stays in a bounded window in memory until the
// stager acknowledges its records on data connection 2, and sending pauses while the window is full.
// A lost connection (closed, reset, or no acknowledgement for --ack-timeout while records are
// outstanding) ends the feed with the count of records not acknowledged, or, with --retry, is made
// again after a back-off and everything not acknowledged is sent again, whatever the source. Records
// go out at least once: a frame that an acknowledgement covers only in part is sent again whole. Once
// everything is sent, the sending side of connection 1 is shut, which asks the stager for its last
// acknowledgement. A record the stager refused is never counted, so its frame stays unacknowledged and
// the feed ends with it in the count. The memory held is at most about twice the window.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "feed_options.h"
#include "feed_progress.h"
#include "peer_signals.h"

class FeedAckedLink {
 public:
  FeedAckedLink(const FeedOptions& options, PeerSignals& signals, FeedProgress& progress);
  ~FeedAckedLink();
  FeedAckedLink(const FeedAckedLink&) = delete;
  FeedAckedLink& operator=(const FeedAckedLink&) = delete;

  // Connects to the stager's data ports, trying again as --retry allows. Returns false, reported, when
  // no connection was made.
  [[nodiscard]] bool Open();
  // Takes whole frames from bytes; frame i holds frameRecords[i] records, 0 only for a termination
  // marker, which must be the last frame of the feed and goes out once every record is acknowledged.
  // Sends what the connection takes now; waits while the window is full.
  [[nodiscard]] bool Take(const unsigned char* bytes, const uint32_t* frameRecords, size_t frames);
  // Sends and reads acknowledgements until fd has input: for an input that pauses.
  [[nodiscard]] bool AwaitInput(int fd);
  // Waits until every record taken is acknowledged, then sends a termination marker when terminate or
  // when one was taken.
  [[nodiscard]] bool Finish(bool terminate);
  // Whether the feed ended with records not acknowledged (reported with their count).
  bool Unacknowledged() const { return unacknowledged; }
  // "stager-feed: all N records acknowledged; R sent again on C new connections".
  void PrintTotals() const;

 private:
  // The back-off between attempts to connect again, doubling from the first to the longest.
  static constexpr long kFirstBackoffMillis = 100;
  static constexpr long kLongestBackoffMillis = 5000;

  // One frame of the window, by its place in the stream of every byte taken.
  struct WindowFrame {
    uint64_t end;         // stream position just past the frame
    uint64_t recordsEnd;  // records taken up to and including this frame
    uint32_t records;
    size_t bytes;
  };
  enum class Goal { kNothing, kRoom, kInput, kAllAcked };

  // Sends and reads until goal holds (kNothing: one look without waiting); room is the size of the
  // frame that must fit (kRoom), input the descriptor that must turn readable (kInput).
  bool Pump(Goal goal, size_t room, int input);
  bool Reached(Goal goal, size_t room) const;
  // The poll time-out: the next progress line or the acknowledgement deadline, whichever is first.
  int WaitMillis(Goal goal) const;
  // Sends what the connection takes of the window's unsent bytes; false on a failed send (lost set).
  bool SendSome();
  // Reads what data connection 2 holds; false when the connection is lost (lost set) or the stager
  // broke the protocol (fatal set).
  bool ReadAcks();
  bool Acknowledge(uint64_t count);
  void MarkSent();
  // A lost connection: connects again (true) or reports what was not acknowledged (false).
  bool Recover();
  bool Connect(std::string& error);
  void Close();
  void ReportUnacknowledged(const std::string& why);

  const FeedOptions& config;
  PeerSignals& stopSignals;
  FeedProgress& counts;
  int data1 = -1;  // -1 while not connected
  int data2 = -1;

  // Invariants: 1. base <= head <= sent <= tail, and window[0, tail - base) holds the stream bytes
  // [base, tail); 2. frames holds, in order, the unacknowledged frames, which fill [head, tail);
  // 3. the first sentFrames of them were sent whole on this connection, and sent lies within the next.
  std::vector<unsigned char> window;
  uint64_t base = 0;
  uint64_t head = 0;
  uint64_t sent = 0;
  uint64_t tail = 0;
  uint64_t everSent = 0;  // the furthest stream position ever sent, so progress counts a record once
  std::deque<WindowFrame> frames;
  size_t sentFrames = 0;

  uint64_t recordsTaken = 0;
  uint64_t recordsAcked = 0;  // the records of every frame acknowledged whole
  // This connection: records acknowledged before it, records of frames sent whole on it, the last count.
  uint64_t connectionBase = 0;
  uint64_t connectionSent = 0;
  uint64_t connectionAcked = 0;
  std::vector<unsigned char> ackBytes;  // received, not yet a whole acknowledgement
  bool ackSeen = false;                 // an acknowledgement came on this connection
  bool sendingShut = false;             // connection 1's sending side is shut: the feed is ending

  double progressAt = 0;  // the last acknowledgement that raised the count, or the start of waiting
  long attemptsUsed = 0;  // attempts to connect since a frame was last acknowledged
  long backoffMillis = kFirstBackoffMillis;
  long reconnections = 0;
  uint64_t recordsResent = 0;
  bool markerTaken = false;
  bool terminating = false;  // Finish sends a termination marker once every record is acknowledged
  std::string lost;          // why the connection was lost
  bool fatal = false;
  bool unacknowledged = false;
};
