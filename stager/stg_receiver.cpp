// The data receiver: the accepts, and the one poll loop that assembles each feeder's frames from
// whatever its connection delivers (so that no feeder waits for another's frame), hands each whole
// frame to the frame decoder, writes the log out when the feed pauses and sends the acknowledgements.
#include "stg_receiver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "utl_log.h"
#include "uts_stgmetrics.h"
#include "uts_wire.h"

namespace {

void CloseSocket(int& sock) {
  if (sock >= 0) close(sock);
  sock = -1;
}

void MakeNonBlocking(int sock) {
  if (sock >= 0) fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
}

// Errors of a non-blocking accept that only mean "no connection after all": wait again.
bool AcceptMayRetry(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EPROTO;
}

}  // namespace

// One feeder: its two connections, the frame being assembled from what its
// first connection delivers, and what it has been told. Main thread only, like the receiver.
struct suts_StgDataReceiver::Feeder {
  unsigned long number;  // the feed's number in this run, 1 for the first
  uint32_t address;      // the feeder's IPv4 address, network order
  int sock1;             // frames, non-blocking; open while the feeder is in the receiver's list
  int sock2;             // acknowledgements only, sent with MSG_DONTWAIT
  bool drained;          // its last read found nothing waiting
  bool ended;            // the feed is over; the sockets are closed and the feeder leaves the list
  // The frame in assembly. Invariants: lengthGot <= kFrameLengthBytes; remaining > 0 only once the
  // length is complete (inContent).
  unsigned char lengthBytes[kFrameLengthBytes];
  size_t lengthGot;
  bool inContent;
  uint32_t length;
  uint32_t remaining;
  sutl_FrameBytes frame;
  // What was logged and acknowledged. Invariant: ackedFrames <= framesDone.
  uint64_t logged;       // records of this connection pair logged
  uint64_t framesDone;   // frames decoded
  uint64_t ackedFrames;  // frames covered by the last acknowledgement begun
  // The acknowledgement being sent: ackBytes[ackSent, kAckFrameBytes) are still to go.
  static constexpr size_t kAckFrameBytes = kFrameLengthBytes + kFeedAckPayloadBytes;
  unsigned char ackBytes[kAckFrameBytes];
  size_t ackSent;

  Feeder(unsigned long feedNumber, uint32_t peer, int connection1, int connection2)
      : number(feedNumber),
        address(peer),
        sock1(connection1),
        sock2(connection2),
        drained(true),
        ended(false),
        lengthBytes{},
        lengthGot(0),
        inContent(false),
        length(0),
        remaining(0),
        logged(0),
        framesDone(0),
        ackedFrames(0),
        ackBytes{},
        ackSent(kAckFrameBytes),
        ackError(0) {}
  int ackError;  // errno of the send that found connection 2 unusable

  bool AckInFlight() const { return ackSent < kAckFrameBytes; }
  bool AckDue() const { return AckInFlight() || framesDone > ackedFrames; }
};

suts_StgDataReceiver::suts_StgDataReceiver(const suts_tsspec& specification, suts_StgRecovery& recoveryWriter,
                                           suts_StgHandOff& organizerHandOff, int listenSocket1, int listenSocket2,
                                           const suts_StgReceiverOptions& receiverOptions)
    : recovery(recoveryWriter),
      ingest(recoveryWriter, organizerHandOff, suts_stgMetrics.feed.recordsReceived),
      decoder(specification, ingest),
      options(receiverOptions),
      stop(nullptr),
      listenSock1(listenSocket1),
      listenSock2(listenSocket2) {
  // Non-blocking, so that a connection that goes away between poll and accept cannot block the accept.
  MakeNonBlocking(listenSock1);
  MakeNonBlocking(listenSock2);
  if (options.maxBacklogBytes != 0) recovery.CapRollOverThreshold(options.maxBacklogBytes / kBacklogFileParts);
}

suts_StgDataReceiver::~suts_StgDataReceiver() {
  CloseListenSockets();
  for (const std::unique_ptr<Feeder>& feeder : feeders) {
    CloseSocket(feeder->sock1);
    CloseSocket(feeder->sock2);
  }
  std::vector<suts_StgQueryPairing::Waiting> waiting;
  pairing.TakeAll(&waiting);
  for (suts_StgQueryPairing::Waiting& w : waiting) CloseSocket(w.sock);
}

void suts_StgDataReceiver::CloseListenSockets() {
  CloseSocket(listenSock1);
  CloseSocket(listenSock2);
}

bool suts_StgDataReceiver::WaitForInput(int sock) {
  pollfd watched[2] = {{sock, POLLIN, 0}, {stop->Fd(), POLLIN, 0}};
  for (;;) {
    if (stop->IsRaised()) return false;
    const int ready = poll(watched, 2, -1);
    if (ready < 0 && errno != EINTR) {
      sutl_Log(sutl_LogLevel::kError, "TRcv", "ERROR Data receiver: waiting for the feed failed:: %s\n",
               strerror(errno));
      return false;
    }
    if (ready > 0 && watched[0].revents != 0) return true;
  }
}

int suts_StgDataReceiver::AcceptOrStop(int listenSock, bool& stopped) {
  for (;;) {
    if (listenSock >= 0 && !WaitForInput(listenSock)) {
      stopped = stop->IsRaised();
      return -1;
    }
    const int sock = sutl_AcceptRetrying(listenSock, nullptr);
    if (sock >= 0 || !AcceptMayRetry(errno)) return sock;
  }
}

suts_StgFeedEnd suts_StgDataReceiver::Run(const sutl_StopNotice& stopNotice) {
  stop = &stopNotice;
  if (options.maxBacklogBytes != 0)
    suts_stgMetrics.feed.backlogLimitBytes.Set(static_cast<int64_t>(options.maxBacklogBytes));
  if (options.feeders == suts_StgFeeders::kMany) return RunFeeders();
  int sock1 = -1;
  int sock2 = -1;
  bool stopped = false;
  if (!AcceptOneFeeder(&sock1, &sock2, stopped)) return stopped ? kFeedStopped : kFeedClosed;
  AddFeeder(sock1, sock2, 0);
  const suts_StgFeedEnd end = RunFeeders();
  // After a termination marker the connections stay open for the process's end.
  if (end != kFeedTerminated) CloseOneFeed();
  return end;
}

bool suts_StgDataReceiver::AcceptOneFeeder(int* sock1, int* sock2, bool& stopped) {
  *sock1 = AcceptOrStop(listenSock1, stopped);
  if (*sock1 >= 0) *sock2 = AcceptOrStop(listenSock2, stopped);
  CloseListenSockets();
  if (*sock1 >= 0 && *sock2 >= 0) return true;
  if (!stopped) sutl_Log(sutl_LogLevel::kError, "TRcv", " Accept failed:: %s\n", strerror(errno));
  CloseSocket(*sock1);
  return false;
}

void suts_StgDataReceiver::CloseOneFeed() {
  for (const std::unique_ptr<Feeder>& feeder : feeders) {
    if (feeder->ended) continue;
    CloseSocket(feeder->sock1);
    CloseSocket(feeder->sock2);
    feeder->ended = true;
    suts_stgMetrics.feed.feedersConnected.Add(-1);
  }
}

namespace {

// Frames one feeder may deliver in one turn before the others are read, so that a fast feeder cannot
// starve the rest.
constexpr int kFramesPerTurn = 64;
// After an accept fails for want of descriptors or memory, the data listening sockets rest this long.
constexpr int kAcceptRestMs = 100;
// How long the last acknowledgement of a feed that ends may wait for room on its connection.
constexpr int kLastAckWaitMs = 1000;

using Clock = suts_StgQueryPairing::Clock;

int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void PutBE32(unsigned char* at, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) at[i] = static_cast<unsigned char>(v);
}
void PutBE64(unsigned char* at, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) at[i] = static_cast<unsigned char>(v);
}

// The limit as the lines name it: "512 MiB", "64 KiB", "3 GiB" or "1000 bytes".
std::string LimitText(uint64_t bytes) {
  static const struct {
    uint64_t unit;
    const char* name;
  } kUnits[] = {{1ull << 30, "GiB"}, {1ull << 20, "MiB"}, {1ull << 10, "KiB"}};
  for (const auto& u : kUnits) {
    if (bytes % u.unit == 0) return std::to_string(bytes / u.unit) + " " + u.name;
  }
  return std::to_string(bytes) + " bytes";
}

}  // namespace

void suts_StgDataReceiver::AddFeeder(int sock1, int sock2, uint32_t address) {
  MakeNonBlocking(sock1);
  feeders.push_back(std::make_unique<Feeder>(++feedsStarted, address, sock1, sock2));
  suts_stgMetrics.feed.feedersAccepted.Add();
  suts_stgMetrics.feed.feedersConnected.Add(1);
  if (options.feeders == suts_StgFeeders::kMany) {
    sutl_Log(sutl_LogLevel::kInfo, "TRcv", "TRcv: Feed %lu from %s started\n", feedsStarted,
             sutl_AddressText(address).c_str());
  }
}

void suts_StgDataReceiver::EndFeed(Feeder& feeder, const char* why) {
  if (options.acks == suts_StgFeedAcks::kOn && feeder.sock2 >= 0 && feeder.AckDue()) {
    // The feeder may wait for the count of its last frames: they go out to the log now.
    recovery.WriteOutBuffer();
    pollfd room = {feeder.sock2, POLLOUT, 0};
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kLastAckWaitMs);
    while (feeder.AckDue() && SendAck(feeder)) {
      if (feeder.AckInFlight() && poll(&room, 1, MillisUntil(deadline)) <= 0) break;
    }
  }
  if (options.feeders == suts_StgFeeders::kMany) {
    sutl_Log(sutl_LogLevel::kInfo, "TRcv", "TRcv: Feed %lu from %s ended: %s; %llu records logged\n", feeder.number,
             sutl_AddressText(feeder.address).c_str(), why, static_cast<unsigned long long>(feeder.logged));
  }
  CloseSocket(feeder.sock1);
  CloseSocket(feeder.sock2);
  feeder.ended = true;
  suts_stgMetrics.feed.feedersConnected.Add(-1);
}

bool suts_StgDataReceiver::SendAck(Feeder& feeder) {
  if (feeder.sock2 < 0) return false;
  if (!feeder.AckInFlight()) {
    if (feeder.framesDone == feeder.ackedFrames) return true;
    PutBE32(feeder.ackBytes, kFeedAckPayloadBytes);
    PutBE32(feeder.ackBytes + kFrameLengthBytes, kFeedAckMessage);
    PutBE64(feeder.ackBytes + kFrameLengthBytes + 4, feeder.logged);
    feeder.ackedFrames = feeder.framesDone;
    feeder.ackSent = 0;
  }
  while (feeder.AckInFlight()) {
    const ssize_t n = send(feeder.sock2, feeder.ackBytes + feeder.ackSent, Feeder::kAckFrameBytes - feeder.ackSent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // A feeder that does not read its acknowledgements is not held up for them: later ones wait.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      feeder.ackError = n < 0 ? errno : EPIPE;
      CloseSocket(feeder.sock2);
      return false;
    }
    feeder.ackSent += static_cast<size_t>(n);
  }
  suts_stgMetrics.feed.acksSent.Add();
  return true;
}

void suts_StgDataReceiver::EndFeedAfterAck(Feeder& feeder) {
  const std::string why =
      std::string("its data connection 2 cannot take an acknowledgement (") + strerror(feeder.ackError) + ")";
  EndFeed(feeder, why.c_str());
}

void suts_StgDataReceiver::AcknowledgeAll() {
  for (const std::unique_ptr<Feeder>& feeder : feeders) {
    if (!feeder->ended && feeder->AckDue() && !SendAck(*feeder)) EndFeedAfterAck(*feeder);
  }
}

suts_StgDataReceiver::ReadResult suts_StgDataReceiver::ReadFrame(Feeder& feeder) {
  while (!feeder.inContent) {
    const ssize_t n = read(feeder.sock1, feeder.lengthBytes + feeder.lengthGot, kFrameLengthBytes - feeder.lengthGot);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::kWouldBlock;
    if (n < 0) {
      sutl_LogErrno(sutl_LogLevel::kError, "", "Socket Receiver:");
      EndFeed(feeder, "its data connection 1 failed");
      return ReadResult::kEnded;
    }
    if (n == 0) {
      if (feeder.lengthGot == 0) {
        EndFeed(feeder, "the feeder closed");
      } else {
        sutl_Log(sutl_LogLevel::kError, "", "Incomplete bytefield length read!\n");
        EndFeed(feeder, "the feeder closed inside a frame length");
      }
      return ReadResult::kEnded;
    }
    feeder.lengthGot += static_cast<size_t>(n);
    if (feeder.lengthGot < static_cast<size_t>(kFrameLengthBytes)) continue;
    const unsigned char* b = feeder.lengthBytes;
    feeder.length = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                    (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
    if (feeder.length > static_cast<uint32_t>(INT32_MAX)) {
      sutl_Log(sutl_LogLevel::kError, "", "ERROR, bytefield size doesn't match declaration!\n");
      EndFeed(feeder, "a frame length past the largest frame");
      return ReadResult::kEnded;
    }
    feeder.frame.Reset();
    feeder.remaining = feeder.length;
    feeder.inContent = true;
  }
  while (feeder.remaining > 0) {
    size_t want = 0;
    unsigned char* into = feeder.frame.Room(feeder.remaining, &want);
    const ssize_t n = read(feeder.sock1, into, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::kWouldBlock;
    if (n <= 0) {
      if (n < 0) {
        sutl_LogErrno(sutl_LogLevel::kError, "", "Socket Receiver:");
      } else {
        sutl_Log(sutl_LogLevel::kError, "", "Socket Receiver: socket closed prematurely!\n");
      }
      EndFeed(feeder, "the feed broke off inside a frame, which is dropped");
      return ReadResult::kEnded;
    }
    feeder.frame.Took(static_cast<size_t>(n));
    feeder.remaining -= static_cast<uint32_t>(n);
  }
  feeder.inContent = false;
  feeder.lengthGot = 0;
  // Whole by construction: every byte of the announced length was read into the frame.
  if (!feeder.frame.Finish(feeder.length)) return ReadResult::kMore;
  suts_stgMetrics.feed.frames.Add();
  suts_stgMetrics.feed.bytes.Add(feeder.length);
  if (feeder.length == 0) {
    if (options.feeders == suts_StgFeeders::kOne) {
      sutl_Log(sutl_LogLevel::kInfo, "TRcv", "Received Termination,aborting\n");
      return ReadResult::kTerminated;
    }
    EndFeed(feeder, "a termination marker");
    return ReadResult::kEnded;
  }
  const uint64_t before = suts_stgMetrics.feed.recordsReceived.Get();
  decoder.Decode(feeder.frame);
  feeder.logged += suts_stgMetrics.feed.recordsReceived.Get() - before;
  ++feeder.framesDone;
  return ReadResult::kMore;
}

bool suts_StgDataReceiver::OverBacklog() const {
  return options.maxBacklogBytes != 0 &&
         static_cast<uint64_t>(suts_stgMetrics.BacklogBytes()) > options.maxBacklogBytes &&
         suts_stgMetrics.files.backlogBytes.Get() > 0;
}

suts_StgDataReceiver::ReadResult suts_StgDataReceiver::ReadFeeder(Feeder& feeder) {
  for (int taken = 0; taken < kFramesPerTurn; ++taken) {
    // Looked at before every frame: no frame is taken once stop is raised, and the files grow past
    // the limit by one frame at most.
    if (stop->IsRaised() || OverBacklog()) return ReadResult::kMore;
    const ReadResult result = ReadFrame(feeder);
    if (result != ReadResult::kMore) return result;
  }
  return ReadResult::kMore;
}

void suts_StgDataReceiver::CheckBacklog() {
  if (options.maxBacklogBytes == 0) return;
  const uint64_t backlog = static_cast<uint64_t>(suts_stgMetrics.BacklogBytes());
  const uint64_t resumeMark = options.maxBacklogBytes / 4 * kBacklogResumeQuarters;
  if (!paused && OverBacklog()) {
    paused = true;
    suts_stgMetrics.feed.backlogPaused.Set(1);
    sutl_Log(sutl_LogLevel::kWarning, "TRcv",
             "TRcv: Backlog %s reached: reading from feeders paused until shipped files are removed\n",
             LimitText(options.maxBacklogBytes).c_str());
  } else if (paused && (backlog <= resumeMark || suts_stgMetrics.files.backlogBytes.Get() == 0)) {
    // Only the open file left: it shrinks by no shipping, so waiting longer would never end.
    paused = false;
    suts_stgMetrics.feed.backlogPaused.Set(0);
    sutl_Log(sutl_LogLevel::kWarning, "TRcv",
             "TRcv: Backlog down to %llu bytes (limit %s): reading from feeders resumed\n",
             static_cast<unsigned long long>(backlog), LimitText(options.maxBacklogBytes).c_str());
  }
}

int suts_StgDataReceiver::AcceptOne(int listenSock, uint32_t* address, bool* broken) {
  for (;;) {
    sockaddr_in peer{};
    const int sock = sutl_AcceptRetrying(listenSock, &peer);
    if (sock >= 0) {
      acceptFailing = false;
      *address = peer.sin_addr.s_addr;
      return sock;
    }
    const int error = errno;
    switch (sutl_ClassifyAcceptError(error)) {
      case sutl_AcceptError::kNoneWaiting: return -1;
      case sutl_AcceptError::kInterrupted:
      case sutl_AcceptError::kConnectionLost: continue;
      case sutl_AcceptError::kOutOfResources:
        if (!acceptFailing) {
          sutl_Log(sutl_LogLevel::kWarning, "TRcv",
                   "TRcv: a data connection could not be accepted (%s); retried every %d ms; raise the open file "
                   "limit or free memory if this goes on\n",
                   strerror(error), kAcceptRestMs);
        }
        acceptFailing = true;
        acceptsResume = Clock::now() + std::chrono::milliseconds(kAcceptRestMs);
        return -1;
      case sutl_AcceptError::kListenerBroken:
        sutl_Log(sutl_LogLevel::kError, "TRcv",
                 "TRcv: the data ports accept no more feeders (%s); the feeders connected are served on; restart "
                 "the stager to accept new ones\n",
                 strerror(error));
        *broken = true;
        return -1;
    }
  }
}

bool suts_StgDataReceiver::AcceptFeeders() {
  for (;;) {
    uint32_t address = 0;
    bool broken = false;
    for (int sock; (sock = AcceptOne(listenSock1, &address, &broken)) >= 0;) {
      pairing.AddRequest(sock, address, Clock::now() + std::chrono::milliseconds(options.pairingMs));
    }
    if (broken) return false;
    // Looked at after the first port, since a feeder connects that one first.
    const int sock = AcceptOne(listenSock2, &address, &broken);
    if (sock < 0) return !broken;
    // A second connection that its feeder has closed already is paired all the same: the frames of a
    // short feed may wait on the first connection, and only an acknowledgement needs the second.
    std::vector<int> closed;
    const int partner = pairing.TakePartner(address, &closed);
    for (int gone : closed) close(gone);
    if (partner < 0) {
      sutl_Log(sutl_LogLevel::kWarning, "TRcv",
               "TRcv: data connection 2 from %s dropped: no data connection 1 from that address waits for it; "
               "connect DataListenPort1 first\n",
               sutl_AddressText(address).c_str());
      close(sock);
      continue;
    }
    AddFeeder(partner, sock, address);
  }
}

void suts_StgDataReceiver::CloseUnpaired() {
  std::vector<suts_StgQueryPairing::Waiting> expired;
  pairing.TakeExpired(Clock::now(), &expired);
  for (const suts_StgQueryPairing::Waiting& w : expired) {
    sutl_Log(sutl_LogLevel::kWarning, "TRcv",
             "TRcv: data connection 1 from %s closed: no data connection 2 from that address within %d ms\n",
             sutl_AddressText(w.address).c_str(), options.pairingMs);
    close(w.sock);
  }
}

int suts_StgDataReceiver::IdleTimeoutMs() const {
  int timeout = paused ? kBacklogPollMs : -1;
  Clock::time_point deadline;
  if (pairing.NextDeadline(&deadline)) {
    const int ms = MillisUntil(deadline);
    timeout = timeout < 0 || ms < timeout ? ms : timeout;
  }
  if (Clock::now() < acceptsResume) {
    const int ms = MillisUntil(acceptsResume);
    timeout = timeout < 0 || ms < timeout ? ms : timeout;
  }
  return timeout;
}

suts_StgFeedEnd suts_StgDataReceiver::RunFeeders() {
  const bool many = options.feeders == suts_StgFeeders::kMany;
  const bool acks = options.acks == suts_StgFeedAcks::kOn;
  std::vector<pollfd> watched;
  std::vector<Feeder*> watchedFeeders;  // the feeder of each watched entry after the fixed ones
  for (;;) {
    if (stop->IsRaised()) return kFeedStopped;
    feeders.erase(
        std::remove_if(feeders.begin(), feeders.end(), [](const std::unique_ptr<Feeder>& f) { return f->ended; }),
        feeders.end());
    if (!many && feeders.empty()) return kFeedClosed;
    CheckBacklog();
    bool busy = false;    // a feeder may have more waiting right now
    bool ackDue = false;  // a feeder that paused waits for the count of its frames
    for (const std::unique_ptr<Feeder>& feeder : feeders) {
      busy = busy || (!paused && !feeder->drained);
      ackDue = ackDue || (acks && feeder->drained && feeder->framesDone > feeder->ackedFrames);
    }
    if (!busy || ackDue) {
      // The feed pauses (or one feeder's does): nothing accepted stays in memory only, and then every
      // feeder learns how much of its feed is logged.
      recovery.WriteOutBuffer();
      if (acks) AcknowledgeAll();
    }

    watched.clear();
    watchedFeeders.clear();
    watched.push_back({stop->Fd(), POLLIN, 0});
    const bool listening = many && listenSock1 >= 0 && Clock::now() >= acceptsResume;
    watched.push_back({listening ? listenSock1 : -1, POLLIN, 0});
    watched.push_back({listening ? listenSock2 : -1, POLLIN, 0});
    constexpr size_t kFixed = 3;
    for (const std::unique_ptr<Feeder>& feeder : feeders) {
      if (feeder->ended) continue;
      if (!paused) {
        watched.push_back({feeder->sock1, POLLIN, 0});
        watchedFeeders.push_back(feeder.get());
      }
      if (feeder->AckInFlight()) {
        watched.push_back({feeder->sock2, POLLOUT, 0});
        watchedFeeders.push_back(feeder.get());
      }
    }
    const int ready = poll(watched.data(), watched.size(), busy ? 0 : IdleTimeoutMs());
    if (ready < 0 && errno != EINTR) {
      sutl_Log(sutl_LogLevel::kError, "TRcv", "ERROR Data receiver: waiting for the feed failed:: %s\n",
               strerror(errno));
      return kFeedClosed;
    }
    if (ready < 0 || stop->IsRaised()) continue;
    if (many) {
      if (listening && (watched[1].revents != 0 || watched[2].revents != 0) && !AcceptFeeders()) {
        CloseListenSockets();
      }
      CloseUnpaired();
    }
    for (size_t i = kFixed; i < watched.size(); ++i) {
      Feeder& feeder = *watchedFeeders[i - kFixed];
      if (feeder.ended) continue;
      const bool ackEntry = watched[i].fd == feeder.sock2;
      if (watched[i].revents == 0) {
        if (!ackEntry) feeder.drained = true;
        continue;
      }
      if (ackEntry) {
        if (!SendAck(feeder)) EndFeedAfterAck(feeder);  // the rest of an acknowledgement
        continue;
      }
      const ReadResult result = ReadFeeder(feeder);
      feeder.drained = result == ReadResult::kWouldBlock;
      if (result == ReadResult::kTerminated) return kFeedTerminated;
    }
  }
}
