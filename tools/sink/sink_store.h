// Where stager-sink keeps the records of the ship passes: a CSV stream or a database. The records of a
// pass arrive message by message; EndPass stores the pass for good (written and flushed, or committed),
// and only after it returned true may the pass be acknowledged to the stager.
#pragma once

#include <memory>
#include <string>

#include "peer_ship.h"
#include "sink_options.h"
#include "sink_table.h"

class SinkStore {
 public:
  virtual ~SinkStore() = default;

  // Whether Add reads the records as typed rows (true) or as CSV text (false); the receiver decodes
  // only the form the store reads.
  virtual bool TakesRows() const = 0;
  // Adds the records of one records message to the pass under way.
  virtual bool Add(const std::string& csv, const PeerShipRows& rows, std::string& error) = 0;
  // Stores the pass under way. report receives what the store did with it when it has more to say
  // than the pass's counts (empty otherwise).
  virtual bool EndPass(std::string& report, std::string& error) = 0;
  // The pass under way ends without its termination message (the connection ended inside it, or the
  // sink stops): a database forgets it (the stager ships it again), a CSV stream flushes what it has
  // written. Also called once when the sink ends, with or without a pass under way.
  virtual bool AbandonPass(std::string& error) = 0;
};

// The store the options ask for: CSV to --output or standard output, --sqlite or --postgres; null
// with --count-only. Returns false with error set when it cannot be opened.
bool SinkOpenStore(const SinkOptions& options, const suts_tsspec& spec, std::unique_ptr<SinkStore>& store,
                   std::string& error);
