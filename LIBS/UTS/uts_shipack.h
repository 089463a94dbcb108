// Checking one acknowledgement of a ship pass, as the stager reads it from ship connection 2: the whole
// frame of kShipAckFrameBytes bytes against the pass it must acknowledge (the oldest one waiting).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uts_wire.h"

// The acknowledgement's frame on the wire: the 4-byte length, then the payload.
constexpr size_t kShipAckFrameBytes = 4 + kShipAckPayloadBytes;

enum suts_ShipAckVerdict {
  kShipAckOk,
  kShipAckBadLength,   // the frame length is not kShipAckPayloadBytes
  kShipAckBadType,     // the payload does not start with kShipAckMessage
  kShipAckWrongPass,   // it acknowledges another pass: out of order, repeated or unknown
  kShipAckWrongCount,  // the right pass, but not the number of records it carried
};

// Checks frame (kShipAckFrameBytes bytes) against the pass numbered pass, which carried records records.
// ackedPass receives the pass number the frame names (0 when its length or type is wrong already).
suts_ShipAckVerdict suts_CheckShipAck(const unsigned char* frame, uint64_t pass, uint64_t records, uint64_t& ackedPass);

// What a verdict means, for the message that reports a lost link ("" for kShipAckOk).
const char* suts_ShipAckVerdictText(suts_ShipAckVerdict verdict);
