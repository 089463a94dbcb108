// The stager program: reads its command line, blocks the stop signals before any thread starts, checks
// the recovery directory, binds every listening port and connects the ship host before it writes
// anything to the recovery directory, builds the stager and the query engine, starts their threads
// (a thread that cannot start ends the program with status 1 and the directory as it was), replays
// an earlier run when asked, then runs the data receiver on the main thread until the feed closes (in
// serve mode feeds come and go, and only the next two end it), a stop signal comes or the ship link is
// lost, and shuts everything down in order. A termination marker from the one feeder ends the process
// at once instead, with its log written out for a replay. The exit statuses are those of
// stg_exitstatus.h. With --metrics, the endpoint serves from the start; it reads
// ready only while the receiver takes the feed. With --nats the NATS intake takes the receiver's place
// (the data ports are not opened): it connects before anything is written, and a lost lease ends the
// process at once, as the termination marker does, with the fenced status.
#include "stg_main.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "stg_cmdline.h"
#include "stg_exitstatus.h"
#include "stg_metricsendpoint.h"
#if STAGER_WITH_NATS
#include "stg_natsintake.h"
#endif
#include "stg_receiver.h"
#include "stg_signals.h"
#include "utl_clock.h"
#include "utl_log.h"
#include "utl_socket.h"
#include "utl_stopnotice.h"
#include "uts_stager.h"
#include "uts_stgkeyfile.h"
#include "uts_stgmetrics.h"
#include "uts_stgqueries.h"

namespace {

// The thread tag of the main thread's lines.
constexpr char kTag[] = "TMain";

// Opens the two listening sockets of one service on address (null: any local address); false after the
// helper's message and one line naming the port, with nothing left open.
bool OpenListenPair(const char* service, const char* address, unsigned port1, unsigned port2, sutl_ListenPair& pair) {
  sutl_ListenFailure failure{};
  if (sutl_OpenListenPair(address, static_cast<uint16_t>(port1), static_cast<uint16_t>(port2), pair, failure)) {
    return true;
  }
  sutl_Log(sutl_LogLevel::kError, kTag,
           "TMain: Cannot start: %s port %u cannot be bound (%s); free it or name another port, then run "
           "the same command again\n",
           service, static_cast<unsigned>(failure.port), strerror(failure.error));
  return false;
}

bool ConnectShipHost(const suts_StgStartupParams& params, suts_StgShipLink& link) {
  if (link.Connect(params.shipHost, params.shipPort1, params.shipPort2)) return true;
  if (link.FailedPort() == 0) {
    sutl_Log(sutl_LogLevel::kError, kTag,
             "TMain: Cannot start: ship host %s cannot be looked up; name a reachable host, then run the "
             "same command again\n",
             params.shipHost);
  } else {
    sutl_Log(sutl_LogLevel::kError, kTag,
             "TMain: Cannot start: ship host %s port %u cannot be connected (%s); start the ship host first, "
             "then run the same command again\n",
             params.shipHost, link.FailedPort(), strerror(link.Error()));
  }
  return false;
}

// Whether path is a directory the stager can list, create files in and remove them from; when not, one
// "Cannot start" line naming it.
bool RecoveryDirectoryUsable(const char* path) {
  struct stat status;
  int error = 0;
  if (stat(path, &status) != 0) {
    error = errno;
  } else if (!S_ISDIR(status.st_mode)) {
    error = ENOTDIR;
  } else if (access(path, R_OK | W_OK | X_OK) != 0) {
    error = errno;
  }
  if (error == 0) return true;
  sutl_Log(sutl_LogLevel::kError, kTag,
           "TMain: Cannot start: recovery directory %s cannot be used (%s); make it a directory the stager may "
           "read and write, then run the same command again\n",
           path, strerror(error));
  return false;
}

// After a failed start, the two files the stager made in the recovery directory, which held no
// recovery file before (the empty first recovery file has already gone with the writer's Terminate).
void RemoveStartFiles(const char* recoveryPath) {
  const std::string keyFile = suts_StgKeyFilePath(recoveryPath);
  if (unlink(keyFile.c_str()) != 0) {
    sutl_Log(sutl_LogLevel::kWarning, kTag, "TMain: %s could not be removed (%s); remove it before the next start\n",
             keyFile.c_str(), strerror(errno));
  }
}

#if STAGER_WITH_NATS
// Where this stager answers queries, for its lease entries: the --bind address, else the host name.
std::string QueryAddress(const suts_StgStartupParams& params) {
  char host[256] = {};
  if (params.bindAddress != nullptr) {
    snprintf(host, sizeof host, "%s", params.bindAddress);
  } else if (gethostname(host, sizeof host - 1) != 0) {
    snprintf(host, sizeof host, "%s", "localhost");
  }
  return std::string(host) + ":" + std::to_string(params.queryPort1) + ":" + std::to_string(params.queryPort2);
}

// A lost lease: everything taken reaches the recovery files, and the process ends at once, with no
// further ship pass (the ship fence is closed already). The other threads still run, as after a
// termination marker; the intake, the log's only writer, has returned, so the buffer is ours to write.
[[noreturn]] void FencedStop(suts_Stager& stager, const char* recoveryPath) {
  stager.Recovery().WriteOutBuffer();
  sutl_Log(sutl_LogLevel::kError, kTag,
           "TMain: Fenced: a partition lease was lost; %lu records stay unconfirmed in %s, the stream holds "
           "them for the lease's next holder\n",
           stager.Recovery().UnconfirmedCount(), recoveryPath);
  fflush(stderr);
  _exit(kFencedExitStatus);
}
#endif

}  // namespace

int suts_StgMain(int argc, char** argv) {
  suts_tsspec spec{};
  suts_StgStartupParams params{};
  int status = suts_StgParseCommandLine(argc, argv, spec, params);
  if (status != kCommandLineStartUp) return status;

  // Before any other thread starts: every thread then inherits the blocked stop signals, so none of
  // them can take the default action of one. Raised by the first stop signal or by the shipper when the
  // ship link is lost.
  sutl_StopNotice* const stopNotice = suts_StgStartSignalWatch(params.recoveryPath);
  if (stopNotice == nullptr) {
    sutl_Log(sutl_LogLevel::kError, kTag,
             "TMain: Cannot start: the stop signals cannot be watched (%s); run the same command again\n",
             strerror(errno));
    spec.Clear();
    return kCannotStartExitStatus;
  }
  sutl_StopNotice& stop = *stopNotice;
  if (!RecoveryDirectoryUsable(params.recoveryPath)) {
    spec.Clear();
    return kCannotStartExitStatus;
  }

  // So that /-/ready answers 503 while the ports are set up, the ship host is connected and a replay
  // runs.
  suts_StgMetricsEndpoint metricsEndpoint(suts_stgMetrics);
  const char* metricsAddress = params.metricsAddress[0] != '\0' ? params.metricsAddress : params.bindAddress;
  if (params.metricsPort != 0 && !metricsEndpoint.Open(metricsAddress, params.metricsPort)) {
    spec.Clear();
    return kCannotStartExitStatus;
  }

  // Everything that can fail for reasons outside the stager comes before the first write to the
  // recovery directory, so a failed start leaves it as it was.
  sutl_ListenPair dataListen{-1, -1};
  sutl_ListenPair queryListen{-1, -1};
  suts_StgShipLink link;
#if STAGER_WITH_NATS
  // With --nats the stream takes the data ports' place: they are not opened.
  const bool natsIntake = params.nats.enabled;
  std::unique_ptr<suts_StgNatsIntake> intake;
  if (natsIntake) intake = std::make_unique<suts_StgNatsIntake>(params.nats, QueryAddress(params));
#else
  const bool natsIntake = false;
#endif
  if ((!natsIntake &&
       !OpenListenPair("data", params.bindAddress, params.dataListenPort1, params.dataListenPort2, dataListen)) ||
      !OpenListenPair("query", params.bindAddress, static_cast<unsigned>(params.queryPort1),
                      static_cast<unsigned>(params.queryPort2), queryListen) ||
      !ConnectShipHost(params, link)
#if STAGER_WITH_NATS
      || (intake != nullptr && !intake->Open())
#endif
  ) {
    sutl_CloseListenPair(dataListen);
    sutl_CloseListenPair(queryListen);
    spec.Clear();
    return kCannotStartExitStatus;
  }

  suts_stgMetrics.service.shipLinkUp.Set(1);
  suts_Stager* stager =
      new suts_Stager(params.recoveryPath, params.recoverFromPath, spec, params.windowMicros, link, &stop,
                      params.shipAcks, params.syncIntervalMillis,
                      params.shipSparse ? suts_StgShipGroups::kKeysWithRecords : suts_StgShipGroups::kEveryKey);
  suts_StgQueryEngine* queries = new suts_StgQueryEngine(stager, &spec, queryListen);
  // The query thread first: until the stager's own threads run, there is nothing to stop but it.
  const bool started = queries->Start() && stager->Start();
  if (!started) {
    delete queries;
    stager->Recovery().Terminate();
    delete stager;
    RemoveStartFiles(params.recoveryPath);
    metricsEndpoint.Stop();
    spec.Clear();
    return kCannotStartExitStatus;
  }
  suts_StgDataReceiver* receiver = nullptr;
  if (!natsIntake) {
    suts_StgReceiverOptions receiverOptions;
    receiverOptions.feeders = params.serve ? suts_StgFeeders::kMany : suts_StgFeeders::kOne;
    receiverOptions.acks = params.feedAcks ? suts_StgFeedAcks::kOn : suts_StgFeedAcks::kOff;
    receiverOptions.maxBacklogBytes = params.maxBacklogBytes;
    receiver = new suts_StgDataReceiver(spec, stager->Recovery(), stager->HandOff(), dataListen.sock1, dataListen.sock2,
                                        receiverOptions);
    sutl_Log(sutl_LogLevel::kWarning, kTag,
             "TMain: Ready: data ports %u %u, query ports %u %u, ship host %s ports %u %u, recovery directory %s\n",
             receiver->BoundPort1(), receiver->BoundPort2(), queries->BoundPort1(), queries->BoundPort2(),
             params.shipHost, params.shipPort1, params.shipPort2, params.recoveryPath);
  }
#if STAGER_WITH_NATS
  if (natsIntake) {
    sutl_Log(sutl_LogLevel::kWarning, kTag,
             "TMain: Ready: NATS stream %s (%d partitions) as %s, query ports %u %u, ship host %s ports %u %u, "
             "recovery directory %s\n",
             params.nats.stream.c_str(), params.nats.partitions, intake->StagerId().c_str(), queries->BoundPort1(),
             queries->BoundPort2(), params.shipHost, params.shipPort1, params.shipPort2, params.recoveryPath);
  }
#endif

  if (params.recoverFromPath != nullptr) {
    suts_stgMetrics.service.replaying.Set(1);
    const double start = sutl_MonotonicSeconds();
    const suts_Stager::ReplayResult replay = stager->Replay(params.recoverFromPath, stop);
    // A supervisor may remove the replayed directory as soon as it reads the replay-done line, so the
    // replayed records are in this run's files first (the receiver, the log's other writer, has not
    // started), and a replay cut short by a stop says so instead.
    stager->Recovery().WriteOutBuffer();
    sutl_Log(sutl_LogLevel::kWarning, kTag,
             stop.IsRaised() ? "TMain: Replay stopped: %lu records from %s in %.3f s%s\n"
                             : "TMain: Replay done: %lu records from %s in %.3f s%s\n",
             replay.replayed, params.recoverFromPath, sutl_MonotonicSeconds() - start, replay.skipReport.c_str());
    suts_stgMetrics.service.replaying.Set(0);
  }

  suts_stgMetrics.readyState.store(kStgReady);
  suts_StgFeedEnd feedEnd = kFeedStopped;
#if STAGER_WITH_NATS
  if (intake != nullptr && intake->Run(spec, stager->Recovery(), stager->HandOff(), stop) == kIntakeFenced) {
    FencedStop(*stager, params.recoveryPath);
  }
#endif
  if (receiver != nullptr) feedEnd = receiver->Run(stop);
  suts_stgMetrics.readyState.store(kStgStopping);
  if (stager->LinkLost()) suts_stgMetrics.service.shipLinkUp.Set(0);
  if (feedEnd == kFeedTerminated) {
    // Termination marker: nothing is shipped or torn down (the other threads still run), but every
    // record accepted so far reaches the recovery files, so that a replay brings all of them back.
    // The receiver is the only writer of the log and it has returned, so the buffer is ours to write.
    stager->Recovery().WriteOutBuffer();
    fflush(stderr);
    _exit(kCleanExitStatus);
  }

  // No record is logged from here on: once the buffer is out, a second stop signal may end the process.
  stager->Recovery().WriteOutBuffer();
  suts_StgLogWrittenOut();
  if (!stager->LinkLost()) sutl_Log(sutl_LogLevel::kInfo, kTag, "Shutting down\n");
  stager->Terminate();
#if STAGER_WITH_NATS
  // Everything taken is shipped now: the next holder of each lease starts after it.
  if (intake != nullptr && !stager->LinkLost()) intake->FinishShipped(stager->Recovery());
#endif
  status = kCleanExitStatus;
  if (stager->LinkLost()) {
    suts_stgMetrics.service.shipLinkUp.Set(0);
    sutl_Log(sutl_LogLevel::kError, kTag,
             "TMain: Ship link lost: %lu records stay unconfirmed in %s; replay them by naming it as "
             "RecoverFromPath\n",
             stager->Recovery().UnconfirmedCount(), params.recoveryPath);
    status = kShipLinkLostExitStatus;
  }
  delete receiver;
  delete queries;
  delete stager;
  metricsEndpoint.Stop();
  spec.Clear();
  return status;
}
