// The publishing thread of stager-feed --nats: partitioned batches, a bounded window of sends waiting
// for their acknowledgement, and resends under the same message id.
#include "feed_natspublisher.h"

#if STAGER_WITH_NATS

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "feed_options.h"
#include "peer_fields.h"
#include "peer_record.h"
#include "utl_log.h"
#include "utl_tcpframe.h"
#include "utl_thread.h"
#include "uts_natsconnect.h"
#include "uts_partition.h"

namespace {

// The header that carries a batch's message id; the stream deduplicates by it.
constexpr char kMessageIdHeader[] = "Nats-Msg-Id";
// Partial batches are published once the input has paused this long.
constexpr int kIdleFlushMillis = 20;
// The pipe between the feed's output and this thread, and the most read from it at a time.
constexpr int kPipeBytes = 1 << 20;
constexpr size_t kReadBytes = 1 << 20;
// An acknowledgement this much later than the publish time-out itself has been lost with a connection.
constexpr double kOverdueSlackSeconds = 1.0;
constexpr double kMillisPerSecond = 1000.0;

// Seconds on the monotonic clock, so setting the system time neither triggers resends nor holds
// them back. The values are only good for differences.
double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The process id separates runs on one host at the same time, and the seconds separate a later run
// that gets the same process id. gethostname may leave a truncated name without its terminator,
// hence the explicit one.
std::string DefaultProducerId() {
  char host[HOST_NAME_MAX + 1] = "host";
  if (gethostname(host, sizeof host) != 0) strcpy(host, "host");
  host[HOST_NAME_MAX] = '\0';
  return std::string(host) + "-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
}

}  // namespace

FeedNatsPublisher::FeedNatsPublisher(natsConnection* connection, const FeedNatsOptions& options, uint32_t partitions,
                                     const suts_tsspec& spec, int64_t maxPayload, PeerSignals& signals)
    : natsLink(connection),
      settings(options),
      partitionCount(partitions),
      recordSpec(spec),
      largestMessage(maxPayload),
      stopSignals(signals),
      producerId(options.producerId.empty() ? DefaultProducerId() : options.producerId),
      filling(partitions) {}

FeedNatsPublisher::~FeedNatsPublisher() {
  (void)Join();
  // Closed only after the join, since Loop polls and reads this descriptor until it ends.
  if (framesIn >= 0) close(framesIn);
}

// Sets framesFd only on success, and the caller then owns it: Loop sees the end of its input when
// the write end is closed, so Join would wait forever while it stays open. After a failure started
// is still false, and the destructor releases the context and the read end.
bool FeedNatsPublisher::Start(int& framesFd) {
  if (!resultsReady.IsOpen()) {
    sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: cannot open a wake pipe: %s\n", strerror(errno));
    return false;
  }
  jsOptions options;
  jsOptions_Init(&options);
  // The library's own limit stays above the window, so a send never stalls inside the library.
  options.PublishAsync.MaxPending = 2 * static_cast<int64_t>(kWindow);
  options.PublishAsync.AckHandler = OnAck;
  options.PublishAsync.AckHandlerClosure = this;
  const natsStatus status = natsConnection_JetStream(&jetStream, natsLink, &options);
  if (status != NATS_OK) {
    jetStream = nullptr;
    sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: cannot publish to JetStream: %s\n",
             suts_NatsStatusText(status).c_str());
    return false;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: cannot open the pipe to the publisher: %s\n",
             strerror(errno));
    return false;
  }
  // A larger pipe only saves thread switches; the default size works too.
  (void)fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  framesIn = ends[0];
  if (!sutl_StartThread("publisher", thread, sutl_RunMember<FeedNatsPublisher, &FeedNatsPublisher::Loop>, this)) {
    close(ends[1]);
    return false;
  }
  started = true;
  framesFd = ends[1];
  return true;
}

// May be called repeatedly: FeedNatsProducer calls it from Finish and from its destructor, and
// this class from its own. started and jetStream are reset, so later calls just return the same
// totals. The thread is joined before the context is destroyed because it publishes through it,
// and totals, which the thread updates without a lock, are read only after that.
FeedNatsTotals FeedNatsPublisher::Join() {
  if (started) {
    pthread_join(thread, nullptr);
    started = false;
  }
  if (jetStream != nullptr) {
    // The library fails on a context that never published; with nothing sent there is nothing pending.
    natsMsgList pending;
    if (lastBatch > 0 && js_PublishAsyncGetPendingList(&pending, jetStream) == NATS_OK) natsMsgList_Destroy(&pending);
    jsCtx_Destroy(jetStream);
    jetStream = nullptr;
  }
  return totals;
}

std::string FeedNatsPublisher::MessageId(uint64_t batch) const { return producerId + "-" + std::to_string(batch); }

// Runs on a thread of the library, so it touches nothing but the mutex-guarded results and the
// wake pipe; inFlight and totals belong to Loop. The handler owns msg and must destroy it, but
// only after the batch number has been read, as id points into its headers.
void FeedNatsPublisher::OnAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* self) {
  FeedNatsPublisher& publisher = *static_cast<FeedNatsPublisher*>(self);
  Result result;
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, kMessageIdHeader, &id) == NATS_OK && id != nullptr) {
    // The producer id may itself hold dashes, so the number is what follows the last one:
    // web-41-1700000000-7 gives batch 7.
    const char* dash = strrchr(id, '-');
    if (dash != nullptr) result.batch = strtoull(dash + 1, nullptr, 10);
  }
  natsMsg_Destroy(msg);
  if (ack != nullptr) {
    result.stored = true;
    result.duplicate = ack->Duplicate;
  } else if (error != nullptr) {
    result.error =
        error->ErrText != nullptr && error->ErrText[0] != '\0' ? error->ErrText : natsStatus_GetText(error->Err);
  } else {
    result.error = "no acknowledgement";
  }
  {
    sutl_MutexLock lock(publisher.resultsMutex);
    publisher.results.push_back(std::move(result));
  }
  publisher.resultsReady.Wake();
}

// Each turn takes the answers first, so that a batch already acknowledged is neither reclaimed nor
// resent, then refills the room they left in the window. The thread ends when the input is closed
// and nothing is queued or in flight.
void FeedNatsPublisher::Loop() {
  input.resize(kReadBytes);
  bool inputOpen = true;
  double lastInput = Now();
  for (;;) {
    TakeResults();
    ReclaimOverdue();
    ResendDue();
    PublishQueued();
    const bool holding = std::any_of(filling.begin(), filling.end(), [](const Filling& f) { return f.records > 0; });
    // A slow input would otherwise leave records in partly filled batches indefinitely. After
    // CloseAll no batch holds records, so the next turn goes on to the wait instead of coming back
    // here.
    if (inputOpen && holding && Now() - lastInput >= kIdleFlushMillis / kMillisPerSecond) {
      CloseAll();
      PublishQueued();
      continue;
    }
    if (!inputOpen && queued.empty() && inFlight.empty()) break;

    pollfd waits[3];
    nfds_t count = 0;
    waits[count++] = {resultsReady.ReadFd(), POLLIN, 0};
    waits[count++] = {stopSignals.Fd(), POLLIN, 0};
    // The input is read only while the window has room, so a cluster that falls behind holds the feed.
    const bool reading = inputOpen && queued.empty() && inFlight.size() < kWindow;
    if (reading) waits[count++] = {framesIn, POLLIN, 0};
    int timeout = NextDueMillis();
    if (reading && holding) timeout = timeout < 0 ? kIdleFlushMillis : std::min(timeout, kIdleFlushMillis);
    const int ready = poll(waits, count, timeout);
    if (ready < 0 && errno != EINTR) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: waiting in the publisher failed: %s\n", strerror(errno));
      // Without the wait the thread cannot go on, and simply leaving would let Join return totals
      // in which the batches still in flight are not counted as unacknowledged.
      abort();
    }
    if (ready <= 0) continue;
    if (waits[1].revents != 0) stopSignals.Take();
    // Drained before the next TakeResults: an answer that arrives in between makes the pipe
    // readable again, so its wake-up is not lost.
    if (waits[0].revents != 0) resultsReady.Drain();
    // Any event counts, not just POLLIN, because a closed write end can show up as POLLHUP alone;
    // the read then returns 0 and ends the input.
    if (reading && waits[2].revents != 0) {
      lastInput = Now();
      if (!ReadFrames()) {
        inputOpen = false;
        CloseAll();
      }
    }
  }
}

// Bytes [inputBegin, inputEnd) of input are read but not yet filed. They are moved to the front
// first, so a frame cut by one read is completed by the next. Returns false at the end of the pipe
// or on a read error; bytes left over at that point are a cut frame and make the run fail.
bool FeedNatsPublisher::ReadFrames() {
  if (inputBegin > 0) {
    memmove(input.data(), input.data() + inputBegin, inputEnd - inputBegin);
    inputEnd -= inputBegin;
    inputBegin = 0;
  }
  if (inputEnd == input.size()) input.resize(input.size() * 2);
  ssize_t n;
  do {
    n = read(framesIn, input.data() + inputEnd, input.size() - inputEnd);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n < 0 || inputEnd != inputBegin) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: the publisher's input ended inside a frame (%s)\n",
               n < 0 ? strerror(errno) : "a short frame");
      totals.lastError = "the input ended inside a frame";
      ++totals.unreadableFrames;
    }
    return false;
  }
  inputEnd += static_cast<size_t>(n);
  while (inputEnd - inputBegin >= kFrameLengthBytes) {
    const uint32_t length = PeerLoadBE32(input.data() + inputBegin);
    if (inputEnd - inputBegin - kFrameLengthBytes < length) {
      // The rest of the frame is still to come: make room for all of it.
      if (kFrameLengthBytes + length > input.size()) input.resize(kFrameLengthBytes + length);
      break;
    }
    FileRecords(input.data() + inputBegin + kFrameLengthBytes, length);
    inputBegin += kFrameLengthBytes + length;
  }
  return true;
}

// Each record is a key field, a 64-bit time stamp and the values. They are decoded only to find
// where the key and the record end; the bytes are then passed on unchanged. A bad record stops the
// frame, since the start of the next one is unknown, but the records before it stay filed.
void FeedNatsPublisher::FileRecords(const unsigned char* content, size_t n) {
  PeerReader in(content, n);
  std::string error;
  while (!in.AtEnd()) {
    const size_t start = in.Offset();
    uint64_t time = 0;
    if (!PeerReadWireField(in, recordSpec.fieldTypes[0], nullptr, error)) break;
    const size_t keyBytes = in.Offset() - start;
    if (!in.ReadBE64(time) || !PeerReadWireValues(in, recordSpec, nullptr, error)) break;
    AddRecord(suts_Partition(content + start, keyBytes, partitionCount), content + start, in.Offset() - start);
  }
  if (!in.AtEnd()) {
    // The feed's sources write whole, checked records only.
    sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: internal error: a frame holds a bad record: %s\n",
             error.empty() ? "a time stamp runs past its end" : error.c_str());
    totals.lastError = "a frame held a bad record";
    ++totals.unreadableFrames;
  }
}

void FeedNatsPublisher::AddRecord(uint32_t partition, const unsigned char* record, size_t n) {
  if (static_cast<int64_t>(n) > largestMessage) {
    ++totals.refusedRecords;
    return;
  }
  Filling& batch = filling[partition];
  // With a limit of 32768, a batch of 30000 bytes that meets a record of 4000 is closed as it is
  // and the record starts the next one. A record of 40000 goes alone into an empty batch, which
  // the test below closes at once, so records are never split.
  if (batch.records > 0 && batch.bytes.Size() + n > static_cast<size_t>(settings.batchBytes)) Close(partition);
  batch.bytes.AppendBytes(record, n);
  ++batch.records;
  if (batch.bytes.Size() >= static_cast<size_t>(settings.batchBytes)) Close(partition);
}

void FeedNatsPublisher::Close(uint32_t partition) {
  Filling& batch = filling[partition];
  if (batch.records == 0) return;
  queued.emplace_back(partition, std::move(batch));
  // Needed after the move: a moved-from batch would still carry its old record count.
  batch = Filling();
}

void FeedNatsPublisher::CloseAll() {
  for (uint32_t partition = 0; partition < partitionCount; ++partition) Close(partition);
}

void FeedNatsPublisher::PublishQueued() {
  while (!queued.empty() && inFlight.size() < kWindow) {
    auto& [partition, batch] = queued.front();
    Flight& flight = inFlight[++lastBatch];
    flight.partition = partition;
    // batch refers to the front of the queue, so the bytes are copied before pop_front destroys
    // it. The flight keeps them for resends until it is acknowledged or given up.
    flight.bytes.assign(batch.bytes.Data(), batch.bytes.Data() + batch.bytes.Size());
    flight.records = batch.records;
    queued.pop_front();
    ++totals.batches;
    Send(lastBatch, flight);
  }
}

// Used for first sends and resends alike; the id depends only on the batch number, so the stream
// can recognise a repeat. A send that fails at once also counts as a try and sets sentAt, so
// ResendDue tries it again one time-out later rather than in a tight loop.
void FeedNatsPublisher::Send(uint64_t batch, Flight& flight) {
  const std::string subject = suts_PartitionSubject(settings.stream, flight.partition);
  const std::string id = MessageId(batch);
  natsMsg* msg = nullptr;
  natsStatus status = natsMsg_Create(&msg, subject.c_str(), nullptr, reinterpret_cast<const char*>(flight.bytes.data()),
                                     static_cast<int>(flight.bytes.size()));
  if (status == NATS_OK) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = id.c_str();
    options.MaxWait = settings.publishTimeoutMillis;
    status = js_PublishMsgAsync(jetStream, &msg, &options);
  }
  natsMsg_Destroy(msg);  // nothing when the library took the message
  if (flight.tries > 0) ++totals.resends;
  ++flight.tries;
  flight.sentAt = Now();
  flight.waiting = status == NATS_OK;
  if (status != NATS_OK) flight.lastError = suts_NatsStatusText(status);
}

// The swap keeps the lock short, so the library's thread is not held up while the answers are
// worked through. A negative answer only clears waiting; ResendDue decides whether to send again
// or give up.
void FeedNatsPublisher::TakeResults() {
  std::vector<Result> taken;
  {
    sutl_MutexLock lock(resultsMutex);
    taken.swap(results);
  }
  for (Result& result : taken) {
    auto flight = inFlight.find(result.batch);
    if (flight == inFlight.end()) continue;  // a late answer to a try already given up or answered
    if (result.stored) {
      ++totals.acknowledged;
      if (result.duplicate) ++totals.duplicates;
      totals.records += flight->second.records;
      totals.bytes += flight->second.bytes.size();
      inFlight.erase(flight);
    } else {
      flight->second.waiting = false;
      flight->second.lastError = result.error;
    }
  }
}

void FeedNatsPublisher::ResendDue() {
  const double now = Now();
  const double timeout = static_cast<double>(settings.publishTimeoutMillis) / kMillisPerSecond;
  for (auto flight = inFlight.begin(); flight != inFlight.end();) {
    // Taken beforehand because GiveUp erases the current entry. With 12 tries, the batch is given
    // up when it falls due after its twelfth send.
    auto next = std::next(flight);
    Flight& f = flight->second;
    if (!f.waiting && now >= f.sentAt + timeout) {
      if (f.tries >= settings.publishTries) {
        GiveUp(flight);
      } else {
        Send(flight->first, f);
      }
    }
    flight = next;
  }
}

// Covers batches for which the library never calls OnAck. With the default time-out of 5 s, a
// batch is overdue 2 * 5 + 1 = 11 s after its last send.
void FeedNatsPublisher::ReclaimOverdue() {
  const double overdue =
      2.0 * static_cast<double>(settings.publishTimeoutMillis) / kMillisPerSecond + kOverdueSlackSeconds;
  const double now = Now();
  const bool any = std::any_of(inFlight.begin(), inFlight.end(), [&](const auto& entry) {
    return entry.second.waiting && now > entry.second.sentAt + overdue;
  });
  if (!any) return;
  natsMsgList pending;
  if (js_PublishAsyncGetPendingList(&pending, jetStream) == NATS_OK) natsMsgList_Destroy(&pending);
  // Fetching the list takes all pending messages from the library, not just the overdue ones, so
  // every waiting batch is marked for a resend. One that was stored after all is recognised by its
  // message id.
  for (auto& [batch, flight] : inFlight) {
    if (!flight.waiting) continue;
    flight.waiting = false;
    flight.lastError = "no acknowledgement";
  }
}

// Must use the same deadlines as ResendDue and ReclaimOverdue: 5 s after the send for a batch that
// failed and 11 s for one still waiting, at the defaults. -1 lets poll wait without limit.
int FeedNatsPublisher::NextDueMillis() const {
  if (inFlight.empty()) return -1;
  const double timeout = static_cast<double>(settings.publishTimeoutMillis) / kMillisPerSecond;
  double due = -1;
  for (const auto& [batch, flight] : inFlight) {
    const double at = flight.sentAt + (flight.waiting ? 2.0 * timeout + kOverdueSlackSeconds : timeout);
    if (due < 0 || at < due) due = at;
  }
  const double millis = (due - Now()) * kMillisPerSecond;
  // The added millisecond makes up for the cut to a whole number: 0.4 ms left gives 1, not 0, so
  // poll does not spin until the deadline.
  return millis <= 0 ? 0 : static_cast<int>(std::min(millis + 1, static_cast<double>(INT_MAX)));
}

// Invalidates the iterator. An answer that still arrives for this batch finds no entry in
// TakeResults and is ignored, so the batch stays counted as unacknowledged.
void FeedNatsPublisher::GiveUp(std::map<uint64_t, Flight>::iterator flight) {
  ++totals.unacknowledged;
  totals.unacknowledgedRecords += flight->second.records;
  totals.lastError = flight->second.lastError;
  inFlight.erase(flight);
}

#endif  // STAGER_WITH_NATS
