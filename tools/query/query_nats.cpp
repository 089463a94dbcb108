// stager-query --nats: its options, and finding the stager that owns a key's partition.
#include "query_nats.h"

#if STAGER_WITH_NATS

#include <string.h>

#include "peer_bytes.h"
#include "peer_fields.h"
#include "peer_number.h"
#include "peer_socket.h"
#include "query_lines.h"
#include "utl_log.h"
#include "uts_natsleaseread.h"
#include "uts_natsstream.h"
#include "uts_partition.h"

namespace {

// How long the stream's API calls may take: long enough for a leader election.
constexpr int64_t kStreamApiWaitMillis = 15000;
// How long the library may take to end its threads.
constexpr int64_t kLibraryCloseMillis = 5000;

// Returns false so that a caller can report and refuse in one statement, either as "return
// Fail(...)" or as the right side of "||". The newline is added here, so texts come without one.
bool Fail(const std::string& text) {
  sutl_Log(sutl_LogLevel::kError, kQueryTool, "stager-query: %s\n", text.c_str());
  return false;
}

// Splits "HOST:QPORT1:QPORT2" at its last two colons, so that the host itself may hold colons.
bool ParseQueryAddress(const std::string& text, QueryOwner& owner) {
  // Searching from the end is what lets an IPv6 host through: "::1:7001:7002" has its last colon
  // at 8 and the one before at 3, giving host "::1" and ports 7001 and 7002.
  const size_t second = text.rfind(':');
  // A colon at position 0 has to be refused before the next search, since second - 1 would wrap
  // round to npos and search the whole text again.
  if (second == std::string::npos || second == 0) return false;
  const size_t first = text.rfind(':', second - 1);
  if (first == std::string::npos || first == 0) return false;
  const std::string port1 = text.substr(first + 1, second - first - 1);
  const std::string port2 = text.substr(second + 1);
  // The host is stored before the ports are checked, so after a false result owner may be partly
  // filled and must not be used.
  owner.host = text.substr(0, first);
  return PeerParseLongArg(port1.c_str(), 1, kPeerMaxPort, owner.port1) &&
         PeerParseLongArg(port2.c_str(), 1, kPeerMaxPort, owner.port2);
}

// Reads the lease entry of owner.partition from the stream's bucket and fills in the owner.
bool ReadLease(jsCtx* js, const std::string& stream, QueryOwner& owner) {
  // The caller must have set owner.partition, because the key is built from it.
  const std::string bucket = suts_LeaseBucket(stream);
  const std::string key = suts_LeaseKey(owner.partition);
  const std::string partitionText = "partition " + std::to_string(owner.partition) + " of stream " + stream;
  kvStore* kv = nullptr;
  // This handle only proves that the bucket can be opened, so that a missing bucket gets its own
  // message with a hint. The entry itself is read through js below, so the handle is released at
  // once.
  natsStatus status = js_KeyValue(&kv, js, bucket.c_str());
  if (status != NATS_OK) {
    return Fail("cannot read the lease bucket " + bucket + ": " + suts_NatsStatusText(status) +
                " (stager-feed --create-stream makes it)");
  }
  kvStore_Destroy(kv);
  // From the bucket's leader: a server that just came back may hold an owner that has gone.
  const suts_NatsLeaseEntry entry = suts_NatsReadLeaseEntry(js, bucket, key, kStreamApiWaitMillis);
  status = entry.status;
  const std::string& lease = entry.value;
  // A missing entry means that nobody holds the partition, which calls for other advice than a
  // read that failed, so it is told apart before the general check.
  if (status == NATS_NOT_FOUND) {
    return Fail("no stager owns " + partitionText + ": the lease bucket " + bucket + " has no entry " + key +
                "; start a stager that takes the stream's partitions, then ask again");
  }
  if (status != NATS_OK) return Fail("cannot read " + key + " in " + bucket + ": " + suts_NatsStatusText(status));
  std::string query;
  // An entry can exist and still name nobody: a missing owner field and an empty one both count as
  // no owner.
  if (!suts_LeaseField(lease, kLeaseOwnerField, owner.owner) || owner.owner.empty()) {
    return Fail("no stager owns " + partitionText + ": the entry " + key + " in " + bucket + " names no owner");
  }
  if (!suts_LeaseField(lease, kLeaseQueryField, query) || !ParseQueryAddress(query, owner)) {
    return Fail("the entry " + key + " in " + bucket + " (owner " + owner.owner +
                ") has no query=HOST:QPORT1:QPORT2 line that can be used");
  }
  return true;
}

}  // namespace

const char kQueryNatsUsage[] =
    "\n"
    "Usage: stager-query SPECFILE --nats URLS --stream NAME KEY FROM TO\n"
    "Asks the stager that owns the key's partition of the NATS JetStream stream NAME: the partition's\n"
    "entry in the lease bucket NAME_leases names it (its query= line). The reply is printed as from\n"
    "any stager. No owner for the partition is an error (status 2).\n"
    "  --stream NAME           the partitioned stream\n"
    "NATS connection (prefer files for secrets: a password on the command line shows in ps):\n";

void QueryNatsAddOptionSpecs(std::vector<PeerOptionSpec>& specs) {
  // The name table ends with a null pointer, which is the loop's only stop.
  for (const char* const* name = kNatsOptionNames; *name != nullptr; ++name) {
    specs.push_back({*name, PeerOptionValue::kRequired});
  }
  specs.push_back({"--stream", PeerOptionValue::kRequired});
}

QueryNatsApplied QueryNatsApplyOption(const char* name, const char* value, QueryNatsOptions& options) {
  std::string error;
  // The connection options get the first look. Only a name they do not know falls out of the
  // switch and is compared with --stream.
  switch (suts_NatsApplyOption(name, value, options.connection, error)) {
    case suts_NatsOption::kApplied:
      // Of the connection options only --nats turns the routed query on; the others just fill in
      // settings.
      if (strcmp(name, "--nats") == 0) options.enabled = true;
      return QueryNatsApplied::kApplied;
    case suts_NatsOption::kBadValue: Fail(error); return QueryNatsApplied::kBadValue;
    case suts_NatsOption::kNotNats: break;
  }
  if (strcmp(name, "--stream") != 0) return QueryNatsApplied::kNotNats;
  // Keeps the pointer, not a copy, so the argument text must outlive options.
  options.stream = value;
  if (suts_IsStreamName(value)) return QueryNatsApplied::kApplied;
  Fail(std::string("--stream needs a name of letters, digits, '-' and '_', not: ") + value);
  return QueryNatsApplied::kBadValue;
}

bool QueryNatsCheckOptions(const QueryNatsOptions& options) {
  // Without --nats this gives true when --stream is absent too; otherwise Fail reports and its
  // false becomes the result.
  if (!options.enabled) return options.stream == nullptr || Fail("--stream goes with --nats URLS");
  std::string error;
  if (!suts_NatsCheckSettings(options.connection, error)) return Fail(error);
  if (options.stream == nullptr) return Fail("--nats needs --stream NAME");
  return true;
}

bool QueryNatsFindOwner(const QueryNatsOptions& options, const suts_tsspec& spec, const std::string& key,
                        QueryOwner& found) {
  PeerBuffer wire;
  std::string error;
  // The partition is computed from the key's wire bytes, not from its text, so the text is first
  // converted by the type of field 0. Doing this before connecting refuses a bad KEY without any
  // network traffic.
  if (!PeerAppendWireFromText(wire, spec.fieldTypes[0], key, error)) return Fail("KEY: " + error);
  natsConnection* connection = suts_NatsConnect(options.connection, kQueryTool, error);
  if (connection == nullptr) return Fail("Cannot start: " + error);
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  jsOpts.Wait = kStreamApiWaitMillis;
  jsCtx* js = nullptr;
  bool ok = false;
  uint32_t partitions = 0;
  const natsStatus status = natsConnection_JetStream(&js, connection, &jsOpts);
  if (status != NATS_OK) {
    // Makes sure that the shared cleanup below does not get a handle from a failed call.
    js = nullptr;
    Fail("JetStream cannot be used at " + options.connection.urls + ": " + suts_NatsStatusText(status));
  } else if (!suts_NatsStreamPartitions(js, options.stream, partitions, error)) {
    Fail(error);
  } else {
    // The partition count comes from the stream itself, because the same key can fall in another
    // partition when the count differs.
    found.partition = suts_Partition(wire.Data(), wire.Size(), partitions);
    ok = ReadLease(js, options.stream, found);
  }
  // Success and both failures after connecting pass through here, which is why the result waits in
  // ok. The order matters: the context goes before its connection, and both before the library is
  // closed, which waits for its threads to end.
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  nats_CloseAndWait(kLibraryCloseMillis);
  return ok;
}

#endif  // STAGER_WITH_NATS
