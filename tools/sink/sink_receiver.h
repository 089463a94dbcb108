// The ship host's side of one stager's ship connections: reads the stager's messages on the first,
// checks each one, hands the records to the store, reports every ship pass and, when asked to,
// acknowledges each pass on the second once the store holds it. Totals run across connections, so a
// restarted stager's passes add to those before it.
#pragma once

#include <stdio.h>

#include <string>

#include "peer_bytes.h"
#include "peer_ship.h"
#include "peer_signals.h"
#include "sink_options.h"
#include "sink_store.h"
#include "uts_tsspec.h"

enum SinkEnd {
  kSinkClosed,         // the stager closed the connection between passes
  kSinkClosedInPass,   // the connection ended or broke inside a pass, or its acknowledgement failed
  kSinkPassesDone,     // the requested number of passes arrived
  kSinkProtocolError,  // a message broke the protocol (reported)
  kSinkOutputError,    // the records could not be stored (reported)
  kSinkStopped,        // a stop signal arrived
};

struct SinkCounts {
  long keys = 0;
  long keyGroups = 0;
  long records = 0;
};

class SinkReceiver {
 public:
  // output is null with --count-only. Every wait (for a message, a pause, room for an
  // acknowledgement) ends when a stop signal arrives.
  SinkReceiver(const SinkOptions& sinkOptions, const suts_tsspec& recordSpec, SinkStore* output,
               PeerSignals* stopSignals);

  // Serves the ship connections ship1 (messages) and ship2 (acknowledgements) until they end.
  SinkEnd Serve(int ship1, int ship2);
  // "stager-sink: totals: ..." and "stager-sink: received ... bytes ..." on standard error.
  void PrintTotals() const;

 private:
  // Ends the pass under way at its termination message: stores it, reports it, acknowledges it. On
  // failure (reported) or a stop during the commit delay (the pass is not stored) sets failure to how
  // the connection ends and returns false.
  bool EndPass(int ship2, SinkEnd& failure);
  // Reports a pass the connection ended inside of and keeps what it delivered in the totals.
  SinkEnd AbandonPass();
  // Sends the acknowledgement of the pass just stored, which carried records records; false (reported)
  // when it cannot go out.
  bool SendAck(int ship2, long records);
  // Waits millis milliseconds; false when a stop signal cut the wait short.
  bool Pause(long millis);

  const SinkOptions& options;
  const suts_tsspec& spec;
  SinkStore* store;
  PeerSignals* signals;
  std::string csv;    // the CSV of one message, for a store that takes CSV
  PeerShipRows rows;  // the records of one message, for a store that takes rows
  PeerBuffer ack;     // one acknowledgement frame
  long messages = 0;  // messages received, for error reports
  long bytes = 0;     // bytes of the messages received, their length fields included
  long passes = 0;
  long connectionPasses = 0;  // passes of the current connection: the number each acknowledgement carries
  SinkCounts pass;            // the pass under way
  bool inPass = false;        // a message of the pass under way has arrived
  SinkCounts total;
};
