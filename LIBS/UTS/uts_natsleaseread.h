// Reading a lease entry from the leader of the lease bucket's stream. The library's own key-value get
// may be answered by any copy of the bucket (a direct get), and a server that has just come back
// answers with the entry as it stood before it went down: an old owner, an old floor, an old revision.
// A lease decides who takes a partition and where a new owner reads on, so every read of one goes to
// the stream's leader, which holds every write the cluster acknowledged. Compiled only when
// STAGER_WITH_NATS is on.
#pragma once

#if STAGER_WITH_NATS

#include <nats/nats.h>
#include <stdint.h>

#include <string>

// One entry as the leader holds it.
struct suts_NatsLeaseEntry {
  natsStatus status = NATS_OK;  // NATS_OK: present; NATS_NOT_FOUND: never written or deleted; else unanswered
  uint64_t revision = 0;        // the entry's revision (its message's stream sequence) when present
  std::string value;            // the entry's value when present
};

// Reads the entry key of bucket, waiting at most waitMillis for the leader's answer.
suts_NatsLeaseEntry suts_NatsReadLeaseEntry(jsCtx* js, const std::string& bucket, const std::string& key,
                                            int64_t waitMillis);

#endif  // STAGER_WITH_NATS
