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
// A message shorter than this has no complete type, so Serve reports it as "no type".
constexpr uint32_t kShipTypeBytes = 4;

void PauseMillis(long millis) {
  // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
  struct timespec pause = {millis / kMillisPerSecond, (millis % kMillisPerSecond) * kNanosPerMilli};
  // An interrupted nanosleep stores the time left in pause, so the next round waits only for the
  // rest.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

// A null output means that messages are checked and counted but nothing is stored.
SinkReceiver::SinkReceiver(const SinkOptions& sinkOptions, const suts_tsspec& recordSpec, SinkStore* output,
                           const volatile sig_atomic_t* stopFlag)
    : options(sinkOptions), spec(recordSpec), store(output), stop(stopFlag) {}

// Stores the pass first and acknowledges it after, so a failed store returns before any
// acknowledgement goes out. failure is set whenever the result is false.
bool SinkReceiver::EndPass(int ship2, SinkEnd& failure) {
  ++passes;
  // passes runs on over all connections and numbers the printed lines; connectionPasses restarts
  // in Serve and is the number sent in the acknowledgement.
  ++connectionPasses;
  inPass = false;
  total.keys += pass.keys;
  total.keyGroups += pass.keyGroups;
  total.records += pass.records;
  // Kept for the report and the acknowledgement, as pass is cleared for the next one.
  const SinkCounts ended = pass;
  pass = SinkCounts();
  if (options.commitDelayMillis > 0) {
    fprintf(stderr, "stager-sink: pass %ld received\n", passes);
    PauseMillis(options.commitDelayMillis);
  }
  std::string report;
  std::string error;
  if (store != nullptr && !store->EndPass(report, error)) {
    fprintf(stderr, "stager-sink: pass %ld: %s\n", passes, error.c_str());
    failure = kSinkOutputError;
    return false;
  }
  fprintf(stderr, "stager-sink: pass %ld: %ld keys announced, %ld key groups, %ld records\n", passes, ended.keys,
          ended.keyGroups, ended.records);
  if (!report.empty()) fprintf(stderr, "stager-sink: pass %ld %s\n", passes, report.c_str());
  if (options.ack && !SendAck(ship2, ended.records)) {
    // The pass is stored by now, but without its acknowledgement the connection counts as ended
    // inside it.
    failure = kSinkClosedInPass;
    return false;
  }
  return true;
}

bool SinkReceiver::SendAck(int ship2, long records) {
  ack.Clear();
  PeerAppendShipAck(ack, static_cast<uint64_t>(connectionPasses), static_cast<uint64_t>(records));
  // A stager that acknowledged passes reads every acknowledgement before it sends many more passes, so
  // a full socket buffer means it does not read them at all.
  ssize_t sent = send(ship2, ack.Data(), ack.Size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    fprintf(stderr,
            "stager-sink: the stager reads no acknowledgements (the second ship connection is full); run the "
            "stager with --ship-acks, or the sink without --ack\n");
    return false;
  }
  std::string error = sent < 0 ? strerror(errno) : "";
  // The nonblocking send may take only part of the message. If 10 of 16 bytes went, PeerSendAll
  // sends the other 6.
  const size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
  if (sent < 0 || !PeerSendAll(ship2, ack.Data() + done, ack.Size() - done, error)) {
    fprintf(stderr, "stager-sink: the acknowledgement of pass %ld could not be sent: %s\n", passes, error.c_str());
    return false;
  }
  return true;
}

// Moves the partial counts into total and clears pass, so PrintTotals does not count them twice. A
// failing store outweighs the closed connection in the result.
SinkEnd SinkReceiver::AbandonPass() {
  fprintf(stderr,
          "stager-sink: the ship connection ended inside pass %ld (%ld keys announced, %ld key groups, %ld records "
          "so far)\n",
          passes + 1, pass.keys, pass.keyGroups, pass.records);
  inPass = false;
  total.keys += pass.keys;
  total.keyGroups += pass.keyGroups;
  total.records += pass.records;
  pass = SinkCounts();
  std::string error;
  if (store != nullptr && !store->AbandonPass(error)) {
    fprintf(stderr, "stager-sink: %s\n", error.c_str());
    return kSinkOutputError;
  }
  return kSinkClosedInPass;
}

// Returns the reason for stopping and leaves both descriptors open for the caller to close.
SinkEnd SinkReceiver::Serve(int ship1, int ship2) {
  PeerFrameReader reader(ship1, options.readDelayMillis > 0 ? kSlowReadBytes : kFastReadBytes, stop);
  connectionPasses = 0;
  // At most one of the two is true, so the decoder fills either rows or csv, or neither without a
  // store.
  const bool takesRows = store != nullptr && store->TakesRows();
  const bool takesCsv = store != nullptr && !takesRows;
  std::string error;
  while (true) {
    if (options.readDelayMillis > 0) PauseMillis(options.readDelayMillis);
    const unsigned char* payload = nullptr;
    uint32_t len = 0;
    int got = reader.Next(payload, len, error);
    // Tested before got, so a read cut short by a stop signal is not reported as a broken
    // connection. The caller then abandons the unfinished pass in the store.
    if (*stop != 0) return kSinkStopped;
    if (got < 0) fprintf(stderr, "stager-sink: the ship connection broke: %s\n", error.c_str());
    if (got < 0 || (got == 0 && inPass)) return AbandonPass();
    if (got == 0) return kSinkClosed;
    ++messages;
    inPass = true;
    PeerShipMessage message;
    // Emptied for each message; otherwise lines already handed to Add would be stored again.
    csv.clear();
    if (!PeerDecodeShipMessage(payload, len, spec, takesCsv ? &csv : nullptr, message, error,
                               takesRows ? &rows : nullptr)) {
      fprintf(stderr, "stager-sink: message %ld (%s, %u bytes): %s\n", messages,
              len >= kShipTypeBytes ? PeerShipMessageName(message.type) : "no type", len, error.c_str());
      return kSinkProtocolError;
    }
    pass.keys += message.keys;
    pass.keyGroups += message.keyGroups;
    pass.records += message.records;
    if (message.type == kShipRecordsMessage && store != nullptr && !store->Add(csv, rows, error)) {
      // passes + 1, because a pass is counted only at its termination message.
      fprintf(stderr, "stager-sink: pass %ld: %s\n", passes + 1, error.c_str());
      return kSinkOutputError;
    }
    if (message.type == kShipTerminationMessage) {
      SinkEnd failure = kSinkClosedInPass;
      if (!EndPass(ship2, failure)) return failure;
      // passes spans connections: with --passes 3, two from one stager and one from the next reach
      // the limit.
      if (options.passes > 0 && passes >= options.passes) return kSinkPassesDone;
    }
  }
}

void SinkReceiver::PrintTotals() const {
  // A pass cut short by a stop or an error still counts what it delivered.
  fprintf(stderr, "stager-sink: totals: %ld passes, %ld keys announced, %ld key groups, %ld records\n", passes,
          total.keys + pass.keys, total.keyGroups + pass.keyGroups, total.records + pass.records);
}
