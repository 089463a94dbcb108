// The data receiver: the accepts, the frame loop on the feeder's connection with its idle write-out and
// its stop, and the decoding of records with the checked field translation. A record is logged and
// queued only once every field has been translated and its time stamp is known not to be negative.
#include "stg_receiver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "stg_translate.h"
#include "utl_log.h"
#include "uts_stgmetrics.h"

namespace {

// Printed, with the bytes left in the frame, when a record's field or time stamp runs past the frame.
const char kPastEndMessage[] = "ERROR Data receiver: record runs past the end of its frame, last %d bytes dropped\n";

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

suts_StgDataReceiver::suts_StgDataReceiver(const suts_tsspec& specification, suts_StgRecovery& recoveryWriter,
                                           suts_StgHandOff& organizerHandOff, int listenSocket1, int listenSocket2)
    : spec(specification),
      recovery(recoveryWriter),
      ingest(recoveryWriter, organizerHandOff, suts_stgMetrics.feed.recordsReceived),
      stop(nullptr),
      listenSock1(listenSocket1),
      listenSock2(listenSocket2),
      dataSock1(-1),
      dataSock2(-1),
      key{},
      valueFields(new sutl_RawBytefield[spec.numFields > 1 ? spec.numFields - 1 : 1]()) {
  // Non-blocking, so that a connection that goes away between poll and accept cannot block the accept.
  MakeNonBlocking(listenSock1);
  MakeNonBlocking(listenSock2);
}

suts_StgDataReceiver::~suts_StgDataReceiver() {
  CloseListenSockets();
  CloseSocket(dataSock1);
  CloseSocket(dataSock2);
  delete[] valueFields;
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

bool suts_StgDataReceiver::WaitReadable(int sock) {
  recovery.WriteOutBuffer();
  return WaitForInput(sock);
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
  bool stopped = false;
  dataSock1 = AcceptOrStop(listenSock1, stopped);
  if (dataSock1 >= 0) dataSock2 = AcceptOrStop(listenSock2, stopped);
  CloseListenSockets();
  if (dataSock1 < 0 || dataSock2 < 0) {
    if (!stopped) sutl_Log(sutl_LogLevel::kError, "TRcv", " Accept failed:: %s\n", strerror(errno));
    CloseSocket(dataSock1);
    return stopped ? kFeedStopped : kFeedClosed;
  }
  MakeNonBlocking(dataSock1);
  // Every other end of the feed has printed its own message, or none when the feeder closed between
  // frames. The flag is looked at per frame because the waiter, and with it the notice's descriptor,
  // only comes into play when the feed pauses.
  while (!stop->IsRaised() && sutl_TCPSockRecvFrame(dataSock1, field, *this) == 1) {
    suts_stgMetrics.feed.frames.Add();
    suts_stgMetrics.feed.bytes.Add(static_cast<uint64_t>(field.numBytes));
    if (field.numBytes == 0) {
      sutl_Log(sutl_LogLevel::kInfo, "TRcv", "Received Termination,aborting\n");
      return kFeedTerminated;
    }
    DecodeFrame();
  }
  CloseSocket(dataSock1);
  CloseSocket(dataSock2);
  return stop->IsRaised() ? kFeedStopped : kFeedClosed;
}

void suts_StgDataReceiver::TEST_DecodeFrame(const unsigned char* content, size_t length) {
  field.Assign(content, length);
  DecodeFrame();
}

void suts_StgDataReceiver::DecodeFrame() {
  while (field.numBytes != 0) {
    if (DecodeRecord() == kFrameUnreadable) break;  // the next frame's receive discards the rest
  }
  ingest.Flush();
}

void suts_StgDataReceiver::FreeFields(int32_t count) {
  key.Free();
  for (int32_t i = 0; i < count; ++i) valueFields[i].Free();
}

suts_StgDataReceiver::RecordResult suts_StgDataReceiver::DecodeRecord() {
  const int32_t recordBytes = field.numBytes;  // what is left of the frame, from this record on
  const int32_t numFields = spec.numFields;
  int32_t malformedField = -1;  // the first field that is not a well-formed string, if any
  long time = 0;
  for (int32_t i = 0; i < numFields; ++i) {
    sutl_RawBytefield& out = i == 0 ? key : valueFields[i - 1];
    suts_FieldResult result = suts_TranslateSpecFieldChecked(field, spec, i, out);
    if (result == kFieldPastEnd || result == kFieldNegativeLength) {
      FreeFields(i == 0 ? 0 : i - 1);
      suts_stgMetrics.feed.refused[result == kFieldPastEnd ? kRefusedPastFrameEnd : kRefusedNegativeLength].Add();
      if (result == kFieldPastEnd) {
        sutl_Log(sutl_LogLevel::kError, "TRcv", kPastEndMessage, recordBytes);
      } else {
        sutl_Log(sutl_LogLevel::kError, "TRcv",
                 "ERROR Data receiver: negative length of field %s, last %d bytes of the frame dropped\n",
                 spec.fieldNames[i], recordBytes);
      }
      return kFrameUnreadable;
    }
    if (result == kFieldMalformedString && malformedField < 0) malformedField = i;
    if (i == 0) {
      if (field.numBytes < kTimeStampBytes) {
        FreeFields(0);
        suts_stgMetrics.feed.refused[kRefusedPastFrameEnd].Add();
        sutl_Log(sutl_LogLevel::kError, "TRcv", kPastEndMessage, recordBytes);
        return kFrameUnreadable;
      }
      time = static_cast<long>(static_cast<int64_t>(field.GetBE64()));
    }
  }
  const int32_t valueCount = numFields - 1;
  if (malformedField >= 0) {
    FreeFields(valueCount);
    suts_stgMetrics.feed.refused[kRefusedMalformedString].Add();
    sutl_Log(sutl_LogLevel::kError, "TRcv",
             "ERROR Data receiver: field %s is not a well-formed string64, record dropped\n",
             spec.fieldNames[malformedField]);
    return kRecordDropped;
  }
  if (suts_StgROTransfer::IsTerminationTime(time)) {
    FreeFields(valueCount);
    suts_stgMetrics.feed.refused[kRefusedNegativeTime].Add();
    sutl_Log(sutl_LogLevel::kError, "TRcv", "ERROR Data receiver: negative time stamp %ld, record refused\n", time);
    return kRecordDropped;
  }

  int32_t valueLength = 0;
  for (int32_t i = 0; i < valueCount; ++i) valueLength += valueFields[i].length;
  sutl_RawBytefield value{};
  value.Allocate(valueLength);
  unsigned char* bytes = value.Data();
  for (int32_t i = 0; i < valueCount; ++i) {
    memcpy(bytes, valueFields[i].Data(), static_cast<size_t>(valueFields[i].length));
    bytes += valueFields[i].length;
    valueFields[i].Free();
  }

  // The ingest path takes over the heap storage of key and value.
  ingest.Take(time, key, value);
  key = sutl_RawBytefield{};
  return kRecordAccepted;
}
