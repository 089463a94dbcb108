// stager-feed --create-stream: the partitioned stream and its lease bucket, made with the settings of
// docs/protocols.md, or checked when they exist. Nothing here ever deletes a stream or a bucket: one
// that exists with other settings is an error naming each setting that differs.
#pragma once

#if STAGER_WITH_NATS

#include <nats/nats.h>
#include <stdint.h>

#include <string>

// Makes the stream NAME (subjects NAME.*, partitions, replicas) and the bucket NAME_leases, or checks
// that they are there as they would be made. created says whether the stream was made now. False with
// error naming what failed or what differs.
[[nodiscard]] bool FeedNatsCreateStream(jsCtx* js, const std::string& stream, uint32_t partitions, int replicas,
                                        bool& created, std::string& error);

#endif  // STAGER_WITH_NATS
