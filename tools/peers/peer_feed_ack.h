// The acknowledgement a stager started with --feed-acks sends a feeder on data connection 2 once the
// records of a frame are in its recovery log: one frame of kFeedAckPayloadBytes (uts_wire.h) holding
// the message type and the number of records of this connection pair logged so far. The count only
// goes up, one acknowledgement may cover several frames, and a record the stager refused is never
// counted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "peer_bytes.h"

// Appends the whole frame (length included) acknowledging records records.
void PeerAppendFeedAck(PeerBuffer& out, uint64_t records);

// What PeerReadFeedAck found at the start of bytes.
enum class PeerFeedAckRead {
  kAck,       // a whole acknowledgement: records and used are set
  kPartial,   // fewer bytes than one acknowledgement: read more
  kMalformed  // not an acknowledgement: error says why
};

// Reads the acknowledgement at the start of the n received bytes.
[[nodiscard]] PeerFeedAckRead PeerReadFeedAck(const unsigned char* bytes, size_t n, uint64_t& records, size_t& used,
                                              std::string& error);
