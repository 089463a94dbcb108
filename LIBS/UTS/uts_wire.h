// Constants of the stager's TCP protocols, shared by the code that writes and the code that reads them:
// the length in front of a string, the ship link's message types, the acknowledgement of a ship pass, the
// acknowledgement of a feed and the query request type. The frame itself (a kFrameLengthBytes big-endian
// length, then the bytes) belongs to the utility library's frame functions (utl_tcpframe.h).
#pragma once

#include <stdint.h>

// Every string64 on the wire (a field of a feeder's record, the key of a query request) is a BE32
// length, then that many bytes.
constexpr int kWireStringLengthBytes = 4;

// Ship link, connection 1: the payload of every frame starts with a BE32 message type.
constexpr uint32_t kShipKeysMessage = 1;         // the keys that became known since the last keys message
constexpr uint32_t kShipRecordsMessage = 2;      // at most kShipKeyGroupsPerMessage key groups
constexpr uint32_t kShipTerminationMessage = 3;  // ends one ship pass; empty body
constexpr int kShipKeyGroupsPerMessage = 100;

// Ship link, connection 2, only when ship passes are acknowledged: the ship host answers each pass,
// once it has stored it, with one frame whose payload is BE32 kShipAckMessage, BE64 the pass number
// (1 for the first pass on the connection, then one more per pass) and BE64 the number of records the
// pass carried. Nothing else ever travels on connection 2.
constexpr uint32_t kShipAckMessage = 4;
constexpr uint32_t kShipAckPayloadBytes = 20;

// Data connection 2, only with acknowledged feeds: the stager answers on it, after the records of one
// or more frames are in the recovery files, with one frame whose payload is BE32 kFeedAckMessage and
// BE64 the number of records of this connection pair logged so far. Nothing else travels on it.
constexpr uint32_t kFeedAckMessage = 5;
constexpr uint32_t kFeedAckPayloadBytes = 12;

// Query request connection: BE32 type, BE64 fromTime, BE64 toTime, the key in request form.
constexpr uint32_t kQueryRangeRequest = 1;
constexpr int kQueryRequestTypeBytes = 4;
constexpr int kQueryRequestHeaderBytes = 20;  // the type and the two times
