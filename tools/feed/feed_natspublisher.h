// The publishing thread of stager-feed --nats. It reads the feed's frames from a pipe, files each record
// by its key's partition into that partition's batch, and publishes a batch once the next record would
// take it past the batch size, or once the input pauses. At most kWindow batches wait for their
// acknowledgement at a time; a batch that gets an error or none within the publish time-out is sent
// again under the same message id, up to the number of tries, and counted as unacknowledged after that.
#pragma once

#if STAGER_WITH_NATS

#include <nats/nats.h>
#include <pthread.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "feed_nats.h"
#include "peer_bytes.h"
#include "peer_signals.h"
#include "utl_lock.h"
#include "utl_wakepipe.h"
#include "uts_tsspec.h"

// What the publishing came to, for the final lines.
struct FeedNatsTotals {
  long records = 0;         // acknowledged records
  long batches = 0;         // batches made
  long acknowledged = 0;    // batches acknowledged (duplicates included)
  long duplicates = 0;      // batches the stream had already (acknowledged as duplicates)
  long resends = 0;         // sends after the first
  long unacknowledged = 0;  // batches given up after their last try
  long unacknowledgedRecords = 0;
  long refusedRecords = 0;    // records too long for a message, never published
  long unreadableFrames = 0;  // frames whose records could not be read (an internal error)
  uint64_t bytes = 0;         // acknowledged batch bytes
  std::string lastError;      // why the last unacknowledged batch failed
};

class FeedNatsPublisher {
 public:
  // The most batches waiting for their acknowledgement at a time.
  static constexpr size_t kWindow = 64;

  // Publishes on connection, which must outlive the publisher.
  FeedNatsPublisher(natsConnection* connection, const FeedNatsOptions& options, uint32_t partitions,
                    const suts_tsspec& spec, int64_t maxPayload, PeerSignals& signals);
  ~FeedNatsPublisher();
  FeedNatsPublisher(const FeedNatsPublisher&) = delete;
  FeedNatsPublisher& operator=(const FeedNatsPublisher&) = delete;

  // Makes the publishing context, opens the pipe and starts the thread; framesFd receives the pipe's
  // write end. False with the reason on standard error.
  [[nodiscard]] bool Start(int& framesFd);
  // Requires: the write end closed. Waits for the thread to publish everything and end, then takes
  // back the sends still pending and lets go of the publishing context. A late acknowledgement may
  // still reach OnAck until the library has closed: the publisher must outlive that.
  FeedNatsTotals Join();

  // The acknowledgement callback of the publishing context (a library thread).
  static void OnAck(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* self);

 private:
  // A batch between its first send and its acknowledgement or last try.
  struct Flight {
    uint32_t partition = 0;
    std::vector<unsigned char> bytes;
    long records = 0;
    long tries = 0;         // sends so far
    double sentAt = 0;      // monotonic seconds of the last send
    bool waiting = false;   // sent, and neither acknowledged nor failed since
    std::string lastError;  // of the last failed try
  };
  // What the library said about one send.
  struct Result {
    uint64_t batch = 0;
    bool stored = false;
    bool duplicate = false;
    std::string error;
  };
  // A partition's batch being filled.
  struct Filling {
    PeerBuffer bytes;
    long records = 0;
  };

  void Loop();
  // Reads what the pipe holds and files its whole frames; false at the end of the input.
  bool ReadFrames();
  void FileRecords(const unsigned char* content, size_t n);
  void AddRecord(uint32_t partition, const unsigned char* record, size_t n);
  // Moves the partition's batch, if it holds a record, to the queue of batches to publish.
  void Close(uint32_t partition);
  void CloseAll();
  // Publishes queued batches while the window has room.
  void PublishQueued();
  void Send(uint64_t batch, Flight& flight);
  void TakeResults();
  // Sends again every failed batch whose try is over, and gives up those with no tries left.
  void ResendDue();
  // A batch whose acknowledgement is long overdue was lost with its connection: the library's pending
  // sends are taken back, and the batches sent again.
  void ReclaimOverdue();
  // Milliseconds until the next resend or overdue check is due (-1: none).
  int NextDueMillis() const;
  void GiveUp(std::map<uint64_t, Flight>::iterator flight);
  std::string MessageId(uint64_t batch) const;

  natsConnection* natsLink;
  jsCtx* jetStream = nullptr;  // made by Start; its callbacks come from a library thread
  const FeedNatsOptions& settings;
  const uint32_t partitionCount;
  const suts_tsspec& recordSpec;
  const int64_t largestMessage;
  PeerSignals& stopSignals;
  std::string producerId;

  // Publishing thread only (and the caller before Start and after Join).
  pthread_t thread{};
  bool started = false;
  int framesIn = -1;
  std::vector<unsigned char> input;  // bytes read from the pipe; [inputBegin, inputEnd) not filed yet
  size_t inputBegin = 0;
  size_t inputEnd = 0;
  std::vector<Filling> filling;                     // one per partition
  std::deque<std::pair<uint32_t, Filling>> queued;  // closed batches not yet sent, in order
  std::map<uint64_t, Flight> inFlight;              // by batch number
  uint64_t lastBatch = 0;
  FeedNatsTotals totals;

  sutl_WakePipe resultsReady;  // woken by OnAck
  sutl_Mutex resultsMutex;
  std::vector<Result> results SUTL_GUARDED_BY(resultsMutex);
};

#endif  // STAGER_WITH_NATS
