// Reading and checking the ship link's messages, storing each pass and acknowledging it.
#include "sink_receiver.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "peer_ack.h"
#include "peer_frame.h"
#include "uts_wire.h"

namespace {

// Read size of a normal sink, and of one told to read slowly.
constexpr size_t kFastReadBytes = 1 << 20;
constexpr size_t kSlowReadBytes = 4096;
constexpr long kNanosPerMilli = 1000000;
constexpr long kMillisPerSecond = 1000;
constexpr uint32_t kShipTypeBytes = 4;

void PauseMillis(long millis) {
  struct timespec pause = {millis / kMillisPerSecond, (millis % kMillisPerSecond) * kNanosPerMilli};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

SinkReceiver::SinkReceiver(const SinkOptions& options, const suts_tsspec& spec, SinkStore* store,
                           const volatile sig_atomic_t* stop)
    : options_(options), spec_(spec), store_(store), stop_(stop) {}

bool SinkReceiver::EndPass(int ship2, SinkEnd& failure) {
  ++passes_;
  ++connectionPasses_;
  inPass_ = false;
  total_.keys += pass_.keys;
  total_.keyGroups += pass_.keyGroups;
  total_.records += pass_.records;
  const SinkCounts pass = pass_;
  pass_ = SinkCounts();
  if (options_.commitDelayMillis > 0) {
    fprintf(stderr, "stager-sink: pass %ld received\n", passes_);
    PauseMillis(options_.commitDelayMillis);
  }
  std::string report;
  std::string error;
  if (store_ != nullptr && !store_->EndPass(report, error)) {
    fprintf(stderr, "stager-sink: pass %ld: %s\n", passes_, error.c_str());
    failure = kSinkOutputError;
    return false;
  }
  fprintf(stderr, "stager-sink: pass %ld: %ld keys announced, %ld key groups, %ld records\n", passes_, pass.keys,
          pass.keyGroups, pass.records);
  if (!report.empty()) fprintf(stderr, "stager-sink: pass %ld %s\n", passes_, report.c_str());
  if (options_.ack && !SendAck(ship2, pass.records)) {
    failure = kSinkClosedInPass;
    return false;
  }
  return true;
}

bool SinkReceiver::SendAck(int ship2, long records) {
  ack_.Clear();
  PeerAppendShipAck(ack_, static_cast<uint64_t>(connectionPasses_), static_cast<uint64_t>(records));
  // A stager that acknowledged passes reads every acknowledgement before it sends many more passes, so
  // a full socket buffer means it does not read them at all.
  ssize_t sent = send(ship2, ack_.Data(), ack_.Size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    fprintf(stderr,
            "stager-sink: the stager reads no acknowledgements (the second ship connection is full); run the "
            "stager with --ship-acks, or the sink without --ack\n");
    return false;
  }
  std::string error = sent < 0 ? strerror(errno) : "";
  const size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
  if (sent < 0 || !PeerSendAll(ship2, ack_.Data() + done, ack_.Size() - done, error)) {
    fprintf(stderr, "stager-sink: the acknowledgement of pass %ld could not be sent: %s\n", passes_, error.c_str());
    return false;
  }
  return true;
}

SinkEnd SinkReceiver::AbandonPass() {
  fprintf(stderr,
          "stager-sink: the ship connection ended inside pass %ld (%ld keys announced, %ld key groups, %ld records "
          "so far)\n",
          passes_ + 1, pass_.keys, pass_.keyGroups, pass_.records);
  inPass_ = false;
  total_.keys += pass_.keys;
  total_.keyGroups += pass_.keyGroups;
  total_.records += pass_.records;
  pass_ = SinkCounts();
  std::string error;
  if (store_ != nullptr && !store_->AbandonPass(error)) {
    fprintf(stderr, "stager-sink: %s\n", error.c_str());
    return kSinkOutputError;
  }
  return kSinkClosedInPass;
}

SinkEnd SinkReceiver::Serve(int ship1, int ship2) {
  PeerFrameReader reader(ship1, options_.readDelayMillis > 0 ? kSlowReadBytes : kFastReadBytes, stop_);
  connectionPasses_ = 0;
  const bool rows = store_ != nullptr && store_->TakesRows();
  const bool csv = store_ != nullptr && !rows;
  std::string error;
  while (true) {
    if (options_.readDelayMillis > 0) PauseMillis(options_.readDelayMillis);
    const unsigned char* payload = nullptr;
    uint32_t len = 0;
    int got = reader.Next(payload, len, error);
    if (*stop_ != 0) return kSinkStopped;
    if (got < 0) fprintf(stderr, "stager-sink: the ship connection broke: %s\n", error.c_str());
    if (got < 0 || (got == 0 && inPass_)) return AbandonPass();
    if (got == 0) return kSinkClosed;
    ++messages_;
    inPass_ = true;
    PeerShipMessage message;
    csv_.clear();
    if (!PeerDecodeShipMessage(payload, len, spec_, csv ? &csv_ : nullptr, message, error, rows ? &rows_ : nullptr)) {
      fprintf(stderr, "stager-sink: message %ld (%s, %u bytes): %s\n", messages_,
              len >= kShipTypeBytes ? PeerShipMessageName(message.type) : "no type", len, error.c_str());
      return kSinkProtocolError;
    }
    pass_.keys += message.keys;
    pass_.keyGroups += message.keyGroups;
    pass_.records += message.records;
    if (message.type == kShipRecordsMessage && store_ != nullptr && !store_->Add(csv_, rows_, error)) {
      fprintf(stderr, "stager-sink: pass %ld: %s\n", passes_ + 1, error.c_str());
      return kSinkOutputError;
    }
    if (message.type == kShipTerminationMessage) {
      SinkEnd failure = kSinkClosedInPass;
      if (!EndPass(ship2, failure)) return failure;
      if (options_.passes > 0 && passes_ >= options_.passes) return kSinkPassesDone;
    }
  }
}

void SinkReceiver::PrintTotals() const {
  // A pass cut short by a stop or an error still counts what it delivered.
  fprintf(stderr, "stager-sink: totals: %ld passes, %ld keys announced, %ld key groups, %ld records\n", passes_,
          total_.keys + pass_.keys, total_.keyGroups + pass_.keyGroups, total_.records + pass_.records);
}
