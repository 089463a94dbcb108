// Reading and checking the ship link's messages, storing each pass and acknowledging it.
#include "sink_receiver.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "peer_ack.h"
#include "peer_frame.h"
#include "utl_log.h"
#include "uts_wire.h"

namespace {

// Read size of a normal sink, and of one told to read slowly.
constexpr size_t kFastReadBytes = 1 << 20;
constexpr size_t kSlowReadBytes = 4096;
// A message shorter than this has no complete type, so Serve reports it as "no type".
constexpr uint32_t kShipTypeBytes = 4;

}  // namespace

SinkReceiver::SinkReceiver(const SinkOptions& sinkOptions, const suts_tsspec& recordSpec, SinkStore* output,
                           PeerSignals* stopSignals)
    : options(sinkOptions), spec(recordSpec), store(output), signals(stopSignals) {}

bool SinkReceiver::Pause(long millis) {
  // The pause is a wait on the monotonic clock that only a stop signal ends early; a pause that cannot
  // be waited out (poll failed) is given up rather than spun on.
  return PeerWait(signals, -1, 0, PeerDeadline::AfterMillis(millis)) != PeerWaitEnd::kStopped;
}

bool SinkReceiver::EndPass(int ship2, SinkEnd& failure) {
  if (options.commitDelayMillis > 0) {
    sutl_Log(sutl_LogLevel::kInfo, kSinkTool, "stager-sink: pass %ld received\n", passes + 1);
    // Stopped before the pass is stored: it stays the pass under way, which a database forgets.
    if (!Pause(options.commitDelayMillis)) {
      failure = kSinkStopped;
      return false;
    }
  }
  ++passes;
  ++connectionPasses;
  inPass = false;
  total.keys += pass.keys;
  total.keyGroups += pass.keyGroups;
  total.records += pass.records;
  const SinkCounts ended = pass;
  pass = SinkCounts();
  std::string report;
  std::string error;
  if (store != nullptr && !store->EndPass(report, error)) {
    sutl_Log(sutl_LogLevel::kInfo, kSinkTool, "stager-sink: pass %ld: %s\n", passes, error.c_str());
    failure = kSinkOutputError;
    return false;
  }
  sutl_Log(sutl_LogLevel::kInfo, kSinkTool, "stager-sink: pass %ld: %ld keys announced, %ld key groups, %ld records\n",
           passes, ended.keys, ended.keyGroups, ended.records);
  if (!report.empty()) sutl_Log(sutl_LogLevel::kInfo, kSinkTool, "stager-sink: pass %ld %s\n", passes, report.c_str());
  if (options.ack && !SendAck(ship2, ended.records)) {
    failure = signals != nullptr && signals->Stopped() ? kSinkStopped : kSinkClosedInPass;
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
    sutl_Log(sutl_LogLevel::kError, kSinkTool,
             "stager-sink: the stager reads no acknowledgements (the second ship connection is full); run the "
             "stager with --ship-acks, or the sink without --ack\n");
    return false;
  }
  std::string error = sent < 0 ? strerror(errno) : "";
  const size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
  const PeerWaitEnd rest =
      sent < 0 ? PeerWaitEnd::kFailed
               : PeerSendWatched(ship2, ack.Data() + done, ack.Size() - done, signals, PeerDeadline::Never(), error);
  if (rest == PeerWaitEnd::kStopped) error = "stopped by a signal";
  if (rest != PeerWaitEnd::kReady) {
    sutl_Log(sutl_LogLevel::kError, kSinkTool, "stager-sink: the acknowledgement of pass %ld could not be sent: %s\n",
             passes, error.c_str());
    return false;
  }
  return true;
}

SinkEnd SinkReceiver::AbandonPass() {
  sutl_Log(sutl_LogLevel::kError, kSinkTool,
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
    sutl_Log(sutl_LogLevel::kError, kSinkTool, "stager-sink: %s\n", error.c_str());
    return kSinkOutputError;
  }
  return kSinkClosedInPass;
}

SinkEnd SinkReceiver::Serve(int ship1, int ship2) {
  PeerFrameReader reader(ship1, options.readDelayMillis > 0 ? kSlowReadBytes : kFastReadBytes, signals);
  connectionPasses = 0;
  const bool takesRows = store != nullptr && store->TakesRows();
  const bool takesCsv = store != nullptr && !takesRows;
  std::string error;
  while (true) {
    if (options.readDelayMillis > 0 && !Pause(options.readDelayMillis)) return kSinkStopped;
    const unsigned char* payload = nullptr;
    uint32_t len = 0;
    int got = reader.Next(payload, len, error);
    // A stop seen while frames were still buffered ends the connection as one seen by the read.
    if (got == kPeerFrameStopped || (signals != nullptr && signals->Stopped())) return kSinkStopped;
    if (got < 0)
      sutl_Log(sutl_LogLevel::kError, kSinkTool, "stager-sink: the ship connection broke: %s\n", error.c_str());
    if (got < 0 || (got == 0 && inPass)) return AbandonPass();
    if (got == 0) return kSinkClosed;
    ++messages;
    bytes += static_cast<long>(kFrameLengthBytes + len);
    inPass = true;
    PeerShipMessage message;
    csv.clear();
    if (!PeerDecodeShipMessage(payload, len, spec, takesCsv ? &csv : nullptr, message, error,
                               takesRows ? &rows : nullptr)) {
      sutl_Log(sutl_LogLevel::kError, kSinkTool, "stager-sink: message %ld (%s, %u bytes): %s\n", messages,
               len >= kShipTypeBytes ? PeerShipMessageName(message.type) : "no type", len, error.c_str());
      return kSinkProtocolError;
    }
    pass.keys += message.keys;
    pass.keyGroups += message.keyGroups;
    pass.records += message.records;
    if (message.type == kShipRecordsMessage && store != nullptr && !store->Add(csv, rows, error)) {
      sutl_Log(sutl_LogLevel::kError, kSinkTool, "stager-sink: pass %ld: %s\n", passes + 1, error.c_str());
      return kSinkOutputError;
    }
    if (message.type == kShipTerminationMessage) {
      SinkEnd failure = kSinkClosedInPass;
      if (!EndPass(ship2, failure)) return failure;
      if (options.passes > 0 && passes >= options.passes) return kSinkPassesDone;
    }
  }
}

void SinkReceiver::PrintTotals() const {
  // A pass cut short by a stop or an error still counts what it delivered.
  sutl_Log(sutl_LogLevel::kInfo, kSinkTool,
           "stager-sink: totals: %ld passes, %ld keys announced, %ld key groups, %ld records\n", passes,
           total.keys + pass.keys, total.keyGroups + pass.keyGroups, total.records + pass.records);
  sutl_Log(sutl_LogLevel::kInfo, kSinkTool, "stager-sink: received %ld bytes in %ld ship messages\n", bytes, messages);
}
