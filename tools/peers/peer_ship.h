// Checked decoding of the messages on the stager's ship link (connection 1). Every message is one
// frame whose payload starts with a BE32 type: a keys message (the new keys, each in the wire form of
// field 0), a records message (at most kShipKeyGroupsPerMessage key groups: the key, a BE64 count N,
// then N records of a BE64 time and the value fields, in ascending time), or a termination message
// (empty body; it ends one ship pass).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "peer_fields.h"
#include "uts_tsspec.h"

struct PeerShipMessage {
  uint32_t type;   // kShipKeysMessage, kShipRecordsMessage or kShipTerminationMessage
  long keys;       // keys announced by a keys message
  long keyGroups;  // key groups of a records message
  long records;    // records of a records message
};

// The records of one records message as typed values, for a ship host that stores them field by field.
// Invariant: fields.size() == times.size() * width; row i is times[i] and the width fields from
// fields[i * width]: the key, then the value fields in spec order.
struct PeerShipRows {
  size_t width = 0;
  std::vector<uint64_t> times;
  std::vector<PeerWireValue> fields;

  size_t Count() const { return times.size(); }
  const PeerWireValue* Row(size_t i) const { return &fields[i * width]; }
  void Clear(size_t rowWidth) {
    width = rowWidth;
    times.clear();
    fields.clear();
  }
};

// Decodes and checks one payload. Refused: a payload without a whole type, an unknown type, a key or
// key group that runs past the end of its message, more key groups than a message may hold, records of
// a key group not in ascending time (equal times are in order), a termination message with a body.
// Unless csv is null, appends one line key,time,value1,... per record; unless rows is null, replaces
// its content with the message's records. On failure csv is unchanged, rows is empty and error says
// what is wrong.
bool PeerDecodeShipMessage(const unsigned char* payload, size_t len, const suts_tsspec& spec, std::string* csv,
                           PeerShipMessage& message, std::string& error, PeerShipRows* rows = nullptr);

// "keys message", "records message", "termination message" or "message of unknown type".
const char* PeerShipMessageName(uint32_t type);
