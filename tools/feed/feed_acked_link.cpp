// The window, the acknowledgement reader and the reconnection of stager-feed --acks.
#include "feed_acked_link.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "peer_bytes.h"
#include "peer_feed_ack.h"
#include "peer_frame.h"
#include "peer_socket.h"
#include "utl_clock.h"
#include "utl_log.h"

namespace {

constexpr size_t kAckReadBytes = 4096;
constexpr double kMillisPerSecond = 1000.0;
// A frame is a length prefix and that many bytes, so the marker is a bare prefix of zero.
const unsigned char kTerminationMarker[kFrameLengthBytes] = {0, 0, 0, 0};

// The cast drops fractions of a millisecond: 1.5 s gives 1500, but 0.0004 s gives 0.
long Millis(double seconds) { return static_cast<long>(seconds * kMillisPerSecond); }

}  // namespace

// The options, signals and progress are held by reference, so all three must outlive the link.
FeedAckedLink::FeedAckedLink(const FeedOptions& options, PeerSignals& signals, FeedProgress& progress)
    : config(options), stopSignals(signals), counts(progress) {}

FeedAckedLink::~FeedAckedLink() { Close(); }

// Setting both descriptors to -1 makes a second call harmless, as when the destructor runs after
// Recover. The window and its frames are left alone, because the next connection sends them again.
void FeedAckedLink::Close() {
  if (data1 >= 0) close(data1);
  if (data2 >= 0) close(data2);
  data1 = -1;
  data2 = -1;
}

bool FeedAckedLink::Connect(std::string& error) {
  PeerSocketPair pair;
  if (!PeerConnectPair(config.host, config.port1, config.port2, pair, error,
                       PeerConnectWatch{&stopSignals, PeerDeadline::AfterMillis(Millis(config.ackTimeoutSeconds))})) {
    return false;
  }
  // The link takes over both descriptors and clears them in pair, so that each has one owner.
  data1 = pair.first;
  data2 = pair.second;
  pair.first = -1;
  pair.second = -1;
  // Sending starts over at the first frame not acknowledged whole, even when the old connection
  // had taken part of it or more.
  sent = head;
  sentFrames = 0;
  // The stager's counts start from zero on each connection, and this base turns them into feed
  // totals: with 300 records acknowledged earlier, a count of 20 means 320.
  connectionBase = recordsAcked;
  connectionSent = 0;
  connectionAcked = 0;
  // Half an acknowledgement from the old connection would garble the first one read from the new.
  ackBytes.clear();
  ackSeen = false;
  sendingShut = false;
  progressAt = sutl_MonotonicSeconds();
  return true;
}

bool FeedAckedLink::Open() {
  std::string error;
  if (Connect(error)) return true;
  if (config.retry == 0) {
    sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: %s\n", error.c_str());
    return false;
  }
  // This first try is not charged against --retry: with --retry 3 the stager is tried up to four
  // times.
  lost = error;
  return Recover();
}

bool FeedAckedLink::Recover() {
  if (data2 >= 0 && !fatal) {
    // Acknowledgements that came before the loss still count.
    const std::string why = lost;
    // At the end of the stream ReadAcks overwrites lost with its own reason, so the first cause is
    // put back. A protocol error found here is kept instead, as it rules out connecting again.
    ReadAcks();
    if (!fatal) lost = why;
  }
  Close();
  if (fatal) {
    ReportUnacknowledged(lost);
    return false;
  }
  // attemptsUsed outlives a successful connection and is cleared only in Acknowledge. Connections
  // that open but never get a frame acknowledged therefore still use up the attempts.
  while (attemptsUsed < config.retry) {
    ++attemptsUsed;
    sutl_Log(sutl_LogLevel::kWarning, kFeedTool, "stager-feed: %s; connecting again in %g s (attempt %ld of %ld)\n",
             lost.c_str(), static_cast<double>(backoffMillis) / kMillisPerSecond, attemptsUsed, config.retry);
    if (PeerWait(&stopSignals, -1, 0, PeerDeadline::AfterMillis(backoffMillis)) == PeerWaitEnd::kFailed) {
      lost = std::string("waiting to connect again failed: ") + strerror(errno);
      break;
    }
    // The pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, where 6400 is cut to the
    // limit.
    backoffMillis = std::min(backoffMillis * 2, kLongestBackoffMillis);
    std::string error;
    if (Connect(error)) {
      if (recordsTaken == 0) {
        sutl_Log(sutl_LogLevel::kInfo, kFeedTool, "stager-feed: connected to the stager\n");
      } else {
        ++reconnections;
        sutl_Log(sutl_LogLevel::kInfo, kFeedTool,
                 "stager-feed: connected to the stager again; sending the %llu records not acknowledged\n",
                 static_cast<unsigned long long>(recordsTaken - recordsAcked));
      }
      return true;
    }
    lost = error;
  }
  // Before anything was taken there are no records to count, so this ends as a plain connection
  // failure and Unacknowledged() stays false.
  if (recordsTaken == 0 && frames.empty()) {
    sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: %s; gave up after %ld attempts\n", lost.c_str(),
             config.retry);
    return false;
  }
  if (config.retry > 0) lost += "; " + std::to_string(config.retry) + " attempts to connect again failed";
  ReportUnacknowledged(lost);
  return false;
}

// Frames are acknowledged in order, so the acknowledged records are always the first of the feed.
// With 1000 taken and 700 acknowledged, 300 are reported and the feed can resume after record 700.
void FeedAckedLink::ReportUnacknowledged(const std::string& why) {
  unacknowledged = true;
  sutl_Log(sutl_LogLevel::kError, kFeedTool,
           "stager-feed: %llu of %llu records were not acknowledged: %s; the first %llu were, so feed the rest "
           "again%s\n",
           static_cast<unsigned long long>(recordsTaken - recordsAcked), static_cast<unsigned long long>(recordsTaken),
           why.c_str(), static_cast<unsigned long long>(recordsAcked),
           config.retry == 0 ? " (or use --retry N to connect again and send them by itself)" : "");
}

// The bytes must hold frameCount whole frames, because each length prefix is read without checking
// what is left. Frames are copied into the window, so the caller may reuse its buffer afterwards.
bool FeedAckedLink::Take(const unsigned char* bytes, const uint32_t* frameRecords, size_t frameCount) {
  size_t at = 0;
  for (size_t i = 0; i < frameCount; ++i) {
    const size_t frameBytes = kFrameLengthBytes + PeerLoadBE32(bytes + at);
    if (markerTaken) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool,
               "stager-feed: a frame follows the termination marker; the stager ends the feed at the marker, so "
               "it cannot acknowledge it: leave the marker out or put it last\n");
      return false;
    }
    // The marker is only remembered here and Finish sends it. Every frame in the window thus holds
    // at least one record, so recordsEnd rises strictly and Acknowledge cannot drop a frame that
    // was never sent.
    if (frameRecords[i] == 0) {
      markerTaken = true;
      at += frameBytes;
      continue;
    }
    // The window holds at least one frame, however large, and otherwise no more than --ack-window.
    if (head < tail && tail - head + frameBytes > static_cast<uint64_t>(config.ackWindowBytes) &&
        !Pump(Goal::kRoom, frameBytes, -1)) {
      // With a window of 1000 bytes, 900 held and a frame of 200, Pump waits until at most 800 are
      // held. False means the link is finished, already reported.
      return false;
    }
    // The window was empty, so the stager owed nothing; without this, time spent idle would count
    // against the acknowledgement time-out.
    if (head == tail) progressAt = sutl_MonotonicSeconds();
    // Drop the acknowledged bytes at the front once they are no fewer than the live ones.
    if (head - base >= tail - head && head > base) {
      // With base 100, head 600 and tail 1000, 500 dead bytes outweigh 400 live ones, which move
      // to the front. Waiting for that balance keeps the copying in proportion to the bytes
      // acknowledged. Stream positions stay as they are; only base changes.
      memmove(window.data(), window.data() + (head - base), tail - head);
      base = head;
    }
    const size_t offset = tail - base;
    // The vector's size is room, not content: the live bytes end at tail - base. Doubling keeps
    // reallocations rare.
    if (window.size() < offset + frameBytes) window.resize(std::max(offset + frameBytes, 2 * window.size()));
    memcpy(window.data() + offset, bytes + at, frameBytes);
    tail += frameBytes;
    recordsTaken += frameRecords[i];
    // tail and recordsTaken are raised first, because the entry records the positions just past
    // this frame.
    frames.push_back(WindowFrame{tail, recordsTaken, frameRecords[i], frameBytes});
    at += frameBytes;
  }
  return Pump(Goal::kNothing, 0, -1);
}

bool FeedAckedLink::AwaitInput(int fd) { return Pump(Goal::kInput, 0, fd); }

bool FeedAckedLink::Finish(bool terminate) {
  // This must be set before Pump, which would otherwise shut the sending side once all is sent and
  // leave no way to send the marker.
  terminating = terminate || markerTaken;
  if (!Pump(Goal::kAllAcked, 0, -1)) return false;
  if (!terminate && !markerTaken) return true;
  std::string error;
  // The marker bypasses the window, as no acknowledgement answers it. A failure here loses no
  // records and is reported without a count of them.
  const PeerWaitEnd end = PeerSendWatched(data1, kTerminationMarker, sizeof kTerminationMarker, &stopSignals,
                                          PeerDeadline::AfterMillis(Millis(config.ackTimeoutSeconds)), error);
  if (end == PeerWaitEnd::kReady) {
    counts.Add(0, 1, sizeof kTerminationMarker);
    return true;
  }
  sutl_Log(sutl_LogLevel::kError, kFeedTool,
           "stager-feed: sending the termination marker failed: %s; every record was acknowledged\n",
           end == PeerWaitEnd::kTimedOut ? "the stager took nothing" : error.c_str());
  return false;
}

// An empty window has room for a frame of any size, or one larger than --ack-window would wait for
// ever. Pump itself decides when kNothing and kInput end.
bool FeedAckedLink::Reached(Goal goal, size_t room) const {
  switch (goal) {
    case Goal::kRoom: return head == tail || tail - head + room <= static_cast<uint64_t>(config.ackWindowBytes);
    case Goal::kAllAcked: return head == tail;
    case Goal::kNothing:
    case Goal::kInput: return false;
  }
  return false;
}

int FeedAckedLink::WaitMillis(Goal goal) const {
  if (goal == Goal::kNothing) return 0;
  long wait = counts.MillisToNextLine();
  if (head < tail) {
    // Millis rounds down, so one is added: with 0.4 ms left, poll waits 1 ms instead of returning
    // at once again and again until the deadline.
    const long left = std::max(0L, Millis(progressAt + config.ackTimeoutSeconds - sutl_MonotonicSeconds()) + 1);
    wait = wait < 0 ? left : std::min(wait, left);
  }
  return static_cast<int>(wait);
}

// Each round tests the goal, polls, reads acknowledgements, sends, and then checks the deadline. A
// lost connection goes through Recover and the loop starts again, so callers see false only when
// the link has ended for good.
bool FeedAckedLink::Pump(Goal goal, size_t room, int input) {
  for (bool looked = false;;) {
    if (Reached(goal, room) || (goal == Goal::kNothing && looked)) return true;
    if (data1 < 0 && !Recover()) return false;
    looked = true;
    // Everything is sent: ending the sending side asks the stager for its last acknowledgement, which
    // counts every record it logged (unless a termination marker is still to go).
    if (goal == Goal::kAllAcked && !terminating && !sendingShut && sent == tail) {
      if (shutdown(data1, SHUT_WR) != 0) {
        lost = std::string("ending the feed failed: ") + strerror(errno);
        if (!Recover()) return false;
        continue;
      }
      // This keeps the shutdown to once per connection. Connect clears it, so a new connection
      // sends the rest and is shut in its turn.
      sendingShut = true;
    }
    // Once its sending side is shut, connection 1 has nothing more to say: the end comes on connection 2.
    struct pollfd ready[4] = {
        {stopSignals.Fd(), POLLIN, 0},
        {data2, POLLIN, 0},
        {sendingShut ? -1 : data1, static_cast<short>(POLLRDHUP | (sent < tail ? POLLOUT : 0)), 0},
        {input, POLLIN, 0},
    };
    // poll ignores entries with a negative descriptor, which is how a shut connection 1 drops out.
    // POLLOUT is asked for only while bytes are unsent; otherwise a writable socket would wake the
    // loop without pause.
    const int n = poll(ready, input >= 0 ? 4 : 3, WaitMillis(goal));
    if (n < 0 && errno != EINTR) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: waiting for the stager failed: %s\n", strerror(errno));
      return false;
    }
    if (n > 0 && ready[0].revents != 0) stopSignals.Take();  // ends the process
    bool connected = true;
    if (n > 0 && ready[1].revents != 0) connected = ReadAcks();
    if (connected && n > 0 && (ready[2].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLIN)) != 0) {
      // The stager never writes on connection 1, so it has gone; acknowledgements it sent before count.
      if (ReadAcks()) lost = "the stager closed the data connection";
      connected = false;
    }
    if (connected && n > 0 && (ready[2].revents & POLLOUT) != 0) connected = SendSome();
    // The deadline is checked after reading, so an acknowledgement that arrived in this round has
    // already moved progressAt.
    if (connected && head < tail && sutl_MonotonicSeconds() >= progressAt + config.ackTimeoutSeconds) {
      char seconds[32];
      snprintf(seconds, sizeof seconds, "%g s", config.ackTimeoutSeconds);
      lost = std::string("no acknowledgement for ") + seconds;
      connected = false;
    }
    counts.ShowIfDue();
    // The stager may close as soon as the last record is acknowledged.
    if (!connected && goal == Goal::kAllAcked && head == tail) return true;
    // The hint needs at least one whole frame sent and no acknowledgement at all on this
    // connection; a protocol error carries its own explanation.
    if (!connected && !fatal && !ackSeen && connectionSent > 0) {
      lost += ", and no acknowledgement came on it: is the stager started with --feed-acks?";
    }
    if (!connected) {
      if (!Recover()) return false;
      continue;
    }
    // Input is looked at last, so a source that is always readable cannot keep acknowledgements
    // and sending from their turn.
    if (input >= 0 && n > 0 && ready[3].revents != 0) return true;
  }
}

bool FeedAckedLink::SendSome() {
  const size_t offset = sent - base;
  // The call never blocks and may take only part, even ending inside a frame; sent remembers where
  // to go on. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
  const ssize_t n = send(data1, window.data() + offset, tail - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    lost = std::string("sending to the stager failed: ") + strerror(errno);
    return false;
  }
  sent += static_cast<uint64_t>(n);
  MarkSent();
  return true;
}

void FeedAckedLink::MarkSent() {
  // Only whole frames count as sent: with frames ending at 100 and 250 and sent at 180, just the
  // first is marked.
  while (sentFrames < frames.size() && frames[sentFrames].end <= sent) {
    const WindowFrame& frame = frames[sentFrames];
    connectionSent = frame.recordsEnd - connectionBase;
    // After a reconnection, frames up to everSent have been counted before and go to
    // recordsResent, so progress does not count them twice.
    if (frame.end > everSent) {
      counts.Add(frame.records, 1, frame.bytes);
      everSent = frame.end;
    } else {
      recordsResent += frame.records;
    }
    ++sentFrames;
  }
}

bool FeedAckedLink::ReadAcks() {
  unsigned char chunk[kAckReadBytes];
  for (;;) {
    const ssize_t got = recv(data2, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) {
      lost = got == 0 ? "the stager closed the data connection"
                      : std::string("reading acknowledgements failed: ") + strerror(errno);
      return false;
    }
    ackBytes.insert(ackBytes.end(), chunk, chunk + got);
    size_t at = 0;
    for (;;) {
      uint64_t count = 0;
      size_t used = 0;
      std::string error;
      const PeerFeedAckRead read = PeerReadFeedAck(ackBytes.data() + at, ackBytes.size() - at, count, used, error);
      // The incomplete tail stays in ackBytes and is completed by a later recv.
      if (read == PeerFeedAckRead::kPartial) break;
      if (read == PeerFeedAckRead::kMalformed) {
        lost = "the stager sent " + error;
        fatal = true;
        return false;
      }
      at += used;
      ackSeen = true;
      if (!Acknowledge(count)) return false;
    }
    ackBytes.erase(ackBytes.begin(), ackBytes.begin() + static_cast<long>(at));
  }
}

bool FeedAckedLink::Acknowledge(uint64_t count) {
  // Counts are cumulative within a connection, so one that falls, or exceeds the records of frames
  // sent whole, breaks the protocol. Trying again would not help, hence fatal.
  if (count < connectionAcked || count > connectionSent) {
    lost = "the stager acknowledged " + std::to_string(count) + " records after " + std::to_string(connectionAcked) +
           ", with " + std::to_string(connectionSent) + " sent on this connection";
    fatal = true;
    return false;
  }
  // A repeated count is legal but is no progress, so it does not put off the time-out.
  if (count == connectionAcked) return true;
  connectionAcked = count;
  progressAt = sutl_MonotonicSeconds();
  const uint64_t headBefore = head;
  // With connectionBase 300 and frames ending at records 310 and 325, a count of 20 reaches 320:
  // the first frame goes, and the second stays to be sent again whole if the connection is lost.
  while (!frames.empty() && frames.front().recordsEnd <= connectionBase + count) {
    head = frames.front().end;
    recordsAcked = frames.front().recordsEnd;
    frames.pop_front();
    // sentFrames counts from the front of the deque, so it must drop with each frame removed
    // there.
    --sentFrames;
  }
  // Attempts start over only once a whole frame is acknowledged: a frame holding a record the stager
  // refuses never is, so sending it again cannot go on for ever.
  if (head != headBefore) {
    attemptsUsed = 0;
    backoffMillis = kFirstBackoffMillis;
  }
  counts.Acknowledged(static_cast<long>(recordsAcked));
  return true;
}

// The line says "all" without checking, so it belongs after a Finish that returned true.
void FeedAckedLink::PrintTotals() const {
  sutl_Log(sutl_LogLevel::kInfo, kFeedTool,
           "stager-feed: all %llu records acknowledged; %llu sent again on %ld new "
           "connections\n",
           static_cast<unsigned long long>(recordsAcked), static_cast<unsigned long long>(recordsResent),
           reconnections);
}
