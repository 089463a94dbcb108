// Reading, checking and writing out the ship link's messages.
#include "sink_receiver.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "peer_frame.h"
#include "peer_ship.h"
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

SinkReceiver::SinkReceiver(const SinkOptions& options, const suts_tsspec& spec, FILE* out,
                           const volatile sig_atomic_t* stop)
    : options_(options), spec_(spec), out_(out), stop_(stop) {}

bool SinkReceiver::EndPass() {
  ++passes_;
  inPass_ = false;
  total_.keys += pass_.keys;
  total_.keyGroups += pass_.keyGroups;
  total_.records += pass_.records;
  if (out_ != nullptr && fflush(out_) != 0) {
    fprintf(stderr, "stager-sink: writing the CSV failed: %s\n", strerror(errno));
    return false;
  }
  fprintf(stderr, "stager-sink: pass %ld: %ld keys announced, %ld key groups, %ld records\n", passes_, pass_.keys,
          pass_.keyGroups, pass_.records);
  pass_ = SinkCounts();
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
  if (out_ != nullptr && fflush(out_) != 0) {
    fprintf(stderr, "stager-sink: writing the CSV failed: %s\n", strerror(errno));
    return kSinkOutputError;
  }
  return kSinkClosedInPass;
}

SinkEnd SinkReceiver::Serve(int sock) {
  PeerFrameReader reader(sock, options_.readDelayMillis > 0 ? kSlowReadBytes : kFastReadBytes, stop_);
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
    if (!PeerDecodeShipMessage(payload, len, spec_, out_ != nullptr ? &csv_ : nullptr, message, error)) {
      fprintf(stderr, "stager-sink: message %ld (%s, %u bytes): %s\n", messages_,
              len >= kShipTypeBytes ? PeerShipMessageName(message.type) : "no type", len, error.c_str());
      return kSinkProtocolError;
    }
    pass_.keys += message.keys;
    pass_.keyGroups += message.keyGroups;
    pass_.records += message.records;
    if (!csv_.empty() && fwrite(csv_.data(), 1, csv_.size(), out_) != csv_.size()) {
      fprintf(stderr, "stager-sink: writing the CSV failed: %s\n", strerror(errno));
      return kSinkOutputError;
    }
    if (message.type == kShipTerminationMessage) {
      if (!EndPass()) return kSinkOutputError;
      if (options_.passes > 0 && passes_ >= options_.passes) return kSinkPassesDone;
    }
  }
}

void SinkReceiver::PrintTotals() const {
  // A pass cut short by a stop or an error still counts what it delivered.
  fprintf(stderr, "stager-sink: totals: %ld passes, %ld keys announced, %ld key groups, %ld records\n", passes_,
          total_.keys + pass_.keys, total_.keyGroups + pass_.keyGroups, total_.records + pass_.records);
}
