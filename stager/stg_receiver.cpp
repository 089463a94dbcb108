// The data receiver: listen sockets, the frame loop on the feeder's connection, and the decoding of
// records with the checked field translation. A record is logged and queued only once every field has
// been translated and its time stamp is known not to be negative.
#include "stg_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stg_translate.h"
#include "utl_socket.h"
#include "utl_tcpframe.h"

namespace {

constexpr int kListenBacklog = 3;
constexpr int32_t kTimeStampBytes = 8;
// Printed, with the bytes left in the frame, when a record's field or time stamp runs past the frame.
const char kPastEndMessage[] = "ERROR Data receiver: record runs past the end of its frame, last %d bytes dropped\n";

int OpenListenSocket() { return socket(AF_INET, SOCK_STREAM, 0); }

int BindAnyAddress(int sock, unsigned short port) {
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  return bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void CloseSocket(int& sock) {
  if (sock >= 0) close(sock);
  sock = -1;
}

}  // namespace

suts_StgDataReceiver::suts_StgDataReceiver(const suts_tsspec& specification, suts_StgRecovery& recoveryWriter,
                                           suts_StgHandOff& organizerHandOff)
    : spec(specification),
      recovery(recoveryWriter),
      handOff(organizerHandOff),
      listenSock1(-1),
      listenSock2(-1),
      dataSock1(-1),
      dataSock2(-1),
      key{},
      valueFields(new sutl_RawBytefield[spec.numFields > 1 ? spec.numFields - 1 : 1]()),
      pending(new suts_StgROTransfer::Logged[kHandOffBatch]),
      pendingCount(0) {}

suts_StgDataReceiver::~suts_StgDataReceiver() {
  CloseListenSockets();
  CloseSocket(dataSock1);
  CloseSocket(dataSock2);
  delete[] valueFields;
  delete[] pending;
}

void suts_StgDataReceiver::Listen(unsigned short port1, unsigned short port2) {
  listenSock1 = OpenListenSocket();
  listenSock2 = OpenListenSocket();
  if (listenSock1 < 0 || listenSock2 < 0) {
    perror("Socket open failed:");
    return;
  }
  int on = 1;
  setsockopt(listenSock1, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(listenSock2, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (BindAnyAddress(listenSock1, port1) < 0 || BindAnyAddress(listenSock2, port2) < 0) {
    perror("Binding socket failed:");
    return;
  }
  if (listen(listenSock1, kListenBacklog) < 0) perror(" Listen on socket failed:");
  if (listen(listenSock2, kListenBacklog) < 0) perror(" Listen on socket failed:");
}

void suts_StgDataReceiver::CloseListenSockets() {
  CloseSocket(listenSock1);
  CloseSocket(listenSock2);
}

bool suts_StgDataReceiver::Run() {
  dataSock1 = sutl_AcceptRetrying(listenSock1, nullptr);
  if (dataSock1 >= 0) dataSock2 = sutl_AcceptRetrying(listenSock2, nullptr);
  if (dataSock1 < 0 || dataSock2 < 0) {
    perror(" Accept failed:");
    CloseSocket(dataSock1);
    return false;
  }
  // Every other end of the feed has printed its own message, or none when the feeder closed between
  // frames.
  while (sutl_TCPSockRecvBF(dataSock1, field) == 1) {
    if (field.numBytes == 0) {
      fputs("Received Termination,aborting\n", stderr);
      return true;
    }
    DecodeFrame();
  }
  CloseSocket(dataSock1);
  CloseSocket(dataSock2);
  return false;
}

void suts_StgDataReceiver::TEST_DecodeFrame(const unsigned char* content, size_t length) {
  field.Reset();
  field.AddBytes(content, length);
  field.Flush();
  field.StartRead();
  DecodeFrame();
}

void suts_StgDataReceiver::DecodeFrame() {
  while (field.numBytes != 0) {
    if (DecodeRecord() == kFrameUnreadable) break;  // the next frame's Reset discards the rest
  }
  HandOffPending();
}

void suts_StgDataReceiver::HandOffPending() {
  if (pendingCount == 0) return;
  handOff.EnqueueBatch(pending, pendingCount);
  pendingCount = 0;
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
      if (result == kFieldPastEnd) {
        fprintf(stderr, kPastEndMessage, recordBytes);
      } else {
        fprintf(stderr, "ERROR Data receiver: negative length of field %s, last %d bytes of the frame dropped\n",
                spec.fieldNames[i], recordBytes);
      }
      return kFrameUnreadable;
    }
    if (result == kFieldMalformedString && malformedField < 0) malformedField = i;
    if (i == 0) {
      if (field.numBytes < kTimeStampBytes) {
        FreeFields(0);
        fprintf(stderr, kPastEndMessage, recordBytes);
        return kFrameUnreadable;
      }
      time = static_cast<long>(static_cast<int64_t>(field.GetBE64()));
    }
  }
  const int32_t valueCount = numFields - 1;
  if (malformedField >= 0) {
    FreeFields(valueCount);
    fprintf(stderr, "ERROR Data receiver: field %s is not a well-formed string64, record dropped\n",
            spec.fieldNames[malformedField]);
    return kRecordDropped;
  }
  if (suts_StgROTransfer::IsTerminationTime(time)) {
    FreeFields(valueCount);
    fprintf(stderr, "ERROR Data receiver: negative time stamp %ld, record refused\n", time);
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

  void* ref = recovery.LogRecord(time, key, value);
  // The hand-off takes over the heap storage of key and value.
  pending[pendingCount++] = suts_StgROTransfer::JustLogged(ref, time, key, value);
  if (pendingCount == kHandOffBatch) HandOffPending();
  key = sutl_RawBytefield{};
  return kRecordAccepted;
}
