// The stager program: reads its command line, builds the stager and the query engine, runs the data
// receiver on the main thread until the feed ends, then shuts everything down in order. A termination
// marker from the feeder ends the process at once instead, with its log written out for a replay.
#include <stdio.h>
#include <unistd.h>

#include "stg_cmdline.h"
#include "stg_receiver.h"
#include "uts_stager.h"
#include "uts_stgqueries.h"

int main(int argc, char** argv) {
  suts_tsspec spec{};
  suts_StgStartupParams params{};
  int status = suts_StgParseCommandLine(argc, argv, spec, params);
  if (status != kCommandLineStartUp) return status;

  suts_Stager* stager = new suts_Stager(params.recoveryPath, params.recoverFromPath, spec, params.windowMicros,
                                        params.shipHost, params.shipPort1, params.shipPort2);
  suts_StgQueryEngine* queries = new suts_StgQueryEngine(stager, &spec, params.queryPort1, params.queryPort2);
  suts_StgDataReceiver* receiver =
      new suts_StgDataReceiver(spec, stager->recovery, stager->organizer.handOff);
  receiver->Listen(params.dataListenPort1, params.dataListenPort2);

  if (receiver->Run()) {
    // Termination marker: nothing is shipped or torn down (the other threads still run), but every
    // record accepted so far reaches the recovery files, so that a replay brings all of them back.
    // The receiver is the only writer of the log and it has returned, so the buffer is ours to write.
    stager->recovery.WriteOutBuffer();
    fflush(stderr);
    _exit(0);
  }

  fputs("Shutting down\n", stderr);
  receiver->CloseListenSockets();
  stager->Terminate();
  delete receiver;
  delete queries;
  delete stager;
  spec.Clear();
  return 0;
}
