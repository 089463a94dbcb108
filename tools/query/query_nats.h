// stager-query --nats: the routed query. The key's partition (uts_partition.h) among the stream's
// partitions names an entry of the stream's lease bucket, whose query= line says where the stager that
// owns the partition answers queries; the query then goes there as to any stager. Compiled only when
// STAGER_WITH_NATS is on.
#pragma once

#if STAGER_WITH_NATS

#include <stdint.h>

#include <string>
#include <vector>

#include "peer_options.h"
#include "uts_natsconnect.h"
#include "uts_tsspec.h"

struct QueryNatsOptions {
  bool enabled = false;  // --nats given
  suts_NatsSettings connection;
  const char* stream = nullptr;  // --stream
};

// The lines of stager-query --help about --nats.
extern const char kQueryNatsUsage[];
// Adds the --nats options to a table of stager-query's options.
void QueryNatsAddOptionSpecs(std::vector<PeerOptionSpec>& specs);

enum class QueryNatsApplied { kNotNats, kApplied, kBadValue };
// Applies the option name with its value when it is one of the --nats options (the reason of a bad
// value is on standard error).
QueryNatsApplied QueryNatsApplyOption(const char* name, const char* value, QueryNatsOptions& options);
// Checks the --nats options as a whole (the reason of a refusal is on standard error).
[[nodiscard]] bool QueryNatsCheckOptions(const QueryNatsOptions& options);

// The stager that owns a key's partition, as its lease entry names it.
struct QueryOwner {
  uint32_t partition = 0;
  std::string owner;
  std::string host;
  long port1 = 0;
  long port2 = 0;
};

// Finds the owner of the partition of key (CSV text of field 0). False with the reason on standard
// error: no connection, no such stream, no lease entry or no owner for the partition, or an entry whose
// query= line is not HOST:QPORT1:QPORT2.
[[nodiscard]] bool QueryNatsFindOwner(const QueryNatsOptions& options, const suts_tsspec& spec, const std::string& key,
                                      QueryOwner& found);

#endif  // STAGER_WITH_NATS
