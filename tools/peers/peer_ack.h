// The acknowledgement a ship host sends on ship connection 2 once it has stored a ship pass: one frame
// of kShipAckPayloadBytes holding the message type, the pass number and the pass's record count.
#pragma once

#include <stdint.h>

#include "peer_bytes.h"

// Appends the whole frame (length included) acknowledging pass number pass, which carried records
// records. Passes are numbered per connection from 1.
void PeerAppendShipAck(PeerBuffer& out, uint64_t pass, uint64_t records);
