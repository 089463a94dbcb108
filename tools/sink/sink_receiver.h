// The ship host's side of one ship connection: reads the stager's messages, checks each one, writes the
// shipped records as CSV and reports every ship pass. Totals run across connections, so a restarted
// stager's passes add to those before it.
#pragma once

#include <signal.h>
#include <stdio.h>

#include <string>

#include "sink_options.h"
#include "uts_tsspec.h"

enum SinkEnd {
  kSinkClosed,         // the stager closed the connection between passes
  kSinkClosedInPass,   // the connection ended or broke inside a pass
  kSinkPassesDone,     // the requested number of passes arrived
  kSinkProtocolError,  // a message broke the protocol (reported)
  kSinkOutputError,    // the CSV could not be written (reported)
  kSinkStopped,        // a stop signal arrived
};

struct SinkCounts {
  long keys = 0;
  long keyGroups = 0;
  long records = 0;
};

class SinkReceiver {
 public:
  // out is null with --count-only. stop is set by the signal handler.
  SinkReceiver(const SinkOptions& options, const suts_tsspec& spec, FILE* out, const volatile sig_atomic_t* stop);

  // Serves the ship connection sock until it ends.
  SinkEnd Serve(int sock);
  // "stager-sink: totals: ..." on standard error.
  void PrintTotals() const;

 private:
  // Ends the pass under way at its termination message: counts it, flushes the CSV, reports it.
  bool EndPass();
  // Reports a pass the connection ended inside of and keeps what it delivered in the totals.
  SinkEnd AbandonPass();

  const SinkOptions& options_;
  const suts_tsspec& spec_;
  FILE* out_;
  const volatile sig_atomic_t* stop_;
  std::string csv_;       // the CSV of one message, written once the message has passed its checks
  long messages_ = 0;     // messages received, for error reports
  long passes_ = 0;
  SinkCounts pass_;       // the pass under way
  bool inPass_ = false;   // a message of the pass under way has arrived
  SinkCounts total_;
};
