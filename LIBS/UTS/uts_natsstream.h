// What a program that reads a partitioned stream learns from the stream itself: that it exists with
// the partition subjects, and its partition count, which the stream's description records
// (uts_partition.h). Compiled only when STAGER_WITH_NATS is on.
#pragma once

#if STAGER_WITH_NATS

#include <nats/nats.h>
#include <stdint.h>

#include <string>

// The partition count of stream. False with error saying what is wrong: no such stream, or one whose
// subjects or description are not those of a partitioned stream.
[[nodiscard]] bool suts_NatsStreamPartitions(jsCtx* js, const std::string& stream, uint32_t& partitions,
                                             std::string& error);

#endif  // STAGER_WITH_NATS
