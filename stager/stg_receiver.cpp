// The data receiver: the accepts and the frame loop on the feeder's connection with its idle write-out
// and its stop; each frame goes to the frame decoder.
#include "stg_receiver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "utl_log.h"
#include "uts_stgmetrics.h"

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

suts_StgDataReceiver::suts_StgDataReceiver(const suts_tsspec& specification, suts_StgRecovery& recoveryWriter,
                                           suts_StgHandOff& organizerHandOff, int listenSocket1, int listenSocket2)
    : recovery(recoveryWriter),
      ingest(recoveryWriter, organizerHandOff, suts_stgMetrics.feed.recordsReceived),
      decoder(specification, ingest),
      stop(nullptr),
      listenSock1(listenSocket1),
      listenSock2(listenSocket2),
      dataSock1(-1),
      dataSock2(-1) {
  // Non-blocking, so that a connection that goes away between poll and accept cannot block the accept.
  MakeNonBlocking(listenSock1);
  MakeNonBlocking(listenSock2);
}

suts_StgDataReceiver::~suts_StgDataReceiver() {
  CloseListenSockets();
  CloseSocket(dataSock1);
  CloseSocket(dataSock2);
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
    decoder.Decode(field);
  }
  CloseSocket(dataSock1);
  CloseSocket(dataSock2);
  return stop->IsRaised() ? kFeedStopped : kFeedClosed;
}
