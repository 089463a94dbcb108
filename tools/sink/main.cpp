// stager-sink: the stager's ship host. Listens on the two ship ports, accepts the stager's two ship
// connections, checks and decodes every message on the first and stores the shipped records as CSV or
// in a database; with --ack it acknowledges each stored pass on the second.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "peer_exit.h"
#include "peer_signals.h"
#include "peer_socket.h"
#include "peer_spec.h"
#include "peer_version.h"
#include "sink_options.h"
#include "sink_receiver.h"
#include "sink_store.h"
#include "utl_log.h"

namespace {

// Writes "PORT1 PORT2\n" to path through a temporary name, so a reader never sees half of it.
bool WritePortFile(const char* path, int port1, int port2) {
  const std::string temporary = std::string(path) + ".tmp";
  FILE* file = fopen(temporary.c_str(), "w");
  bool ok = file != nullptr && fprintf(file, "%d %d\n", port1, port2) > 0;
  ok = file != nullptr && fclose(file) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path) == 0;
  if (!ok)
    sutl_Log(sutl_LogLevel::kError, kSinkTool, "stager-sink: cannot write the port file %s: %s\n", path,
             strerror(errno));
  return ok;
}

// Accepts stagers one after another and serves each one's pair of ship connections, until the options
// or a signal say to stop.
int Serve(const SinkOptions& options, const PeerSocketPair& listening, SinkReceiver& receiver, PeerSignals& signals) {
  std::string error;
  int status = kPeerExitOk;
  while (true) {
    int ship1 = PeerAccept(listening.first, &signals, error);
    int ship2 = ship1 >= 0 ? PeerAccept(listening.second, &signals, error) : -1;
    if (ship2 < 0) {
      if (ship1 >= 0) close(ship1);
      if (signals.Stopped()) return status;
      sutl_Log(sutl_LogLevel::kError, kSinkTool, "stager-sink: %s\n", error.c_str());
      return kPeerExitError;
    }
    SinkEnd end = receiver.Serve(ship1, ship2);
    close(ship1);
    close(ship2);
    switch (end) {
      case kSinkClosedInPass: status = kPeerExitClosedInPass; [[fallthrough]];
      case kSinkClosed:
        if (options.exitOnClose) return status;
        break;
      case kSinkPassesDone:
      case kSinkStopped: return status;
      case kSinkProtocolError: return kPeerExitProtocolError;
      case kSinkOutputError: return kPeerExitError;
    }
  }
}

int Run(const SinkOptions& options, const suts_tsspec& spec, PeerSignals& signals) {
  std::unique_ptr<SinkStore> store;
  std::string error;
  if (!SinkOpenStore(options, spec, store, error)) {
    sutl_Log(sutl_LogLevel::kError, kSinkTool, "stager-sink: %s\n", error.c_str());
    return kPeerExitError;
  }
  PeerSocketPair listening;
  int port1 = 0;
  int port2 = 0;
  if (!PeerListenPair(options.address, options.port1, options.port2, listening, port1, port2, error)) {
    sutl_Log(sutl_LogLevel::kInfo, kSinkTool, "stager-sink: %s\n", error.c_str());
    return kPeerExitError;
  }
  if (options.portFile != nullptr && !WritePortFile(options.portFile, port1, port2)) return kPeerExitError;
  sutl_Log(sutl_LogLevel::kInfo, kSinkTool, "stager-sink: listening on ports %d %d\n", port1, port2);

  SinkReceiver receiver(options, spec, store.get(), &signals);
  int status = Serve(options, listening, receiver, signals);
  // A pass still under way (a stop signal, an error) is flushed to a CSV, and a database forgets it.
  if (store != nullptr && !store->AbandonPass(error)) {
    sutl_Log(sutl_LogLevel::kError, kSinkTool, "stager-sink: %s\n", error.c_str());
    status = kPeerExitError;
  }
  receiver.PrintTotals();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A first SIGINT, SIGTERM or SIGHUP ends the sink after its totals; a second one ends it at once.
  PeerSignals signals("stager-sink", PeerStopMode::kFinishFirst);
  if (PeerVersionAsked("stager-sink", argc, argv)) return kPeerExitOk;
  SinkOptions options;
  switch (SinkParseOptions(argc, argv, options)) {
    case kSinkHelpShown: return kPeerExitOk;
    case kSinkBadArguments: return kPeerExitError;
    case kSinkParsed: break;
  }
  suts_tsspec spec{};
  if (!PeerLoadSpec(spec, options.specPath, "stager-sink")) return kPeerExitError;
  int status = Run(options, spec, signals);
  spec.Clear();
  return status;
}
