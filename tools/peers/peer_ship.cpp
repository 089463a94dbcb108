// Ship link message decoding with the checks a ship host can make on what the stager sends.
#include "peer_ship.h"

#include "peer_bytes.h"
#include "peer_fields.h"
#include "peer_number.h"
#include "peer_record.h"
#include "uts_wire.h"

namespace {

// Decodes one ship link payload in a single forward pass: PeerDecodeShipMessage reads the type and
// hands the rest to DecodeKeys or DecodeKeyGroups, which read until the reader is at its end. Both
// count into message as they go, and DecodeKeyGroups writes straight into the caller's csv and
// rows, so a failure can leave half a record there. PeerDecodeShipMessage undoes that, so the
// helpers can return at the first error. The counts in message are not undone.
bool DecodeKeys(PeerReader& in, const suts_tsspec& spec, PeerShipMessage& message, std::string& error) {
  std::string reason;
  while (!in.AtEnd()) {
    if (!PeerReadWireField(in, spec.fieldTypes[0], nullptr, reason)) {
      error = "key " + std::to_string(message.keys + 1) + ": " + reason;
      return false;
    }
    ++message.keys;
  }
  return true;
}

bool DecodeKeyGroups(PeerReader& in, const suts_tsspec& spec, std::string* csv, PeerShipRows* rows,
                     PeerShipMessage& message, std::string& error) {
  std::string key;
  PeerWireValue keyValue;
  std::string reason;
  while (!in.AtEnd()) {
    // Numbered from 1 for the error texts. The limit is tested before the group is read, so a
    // message with exactly kShipKeyGroupsPerMessage groups passes.
    const long group = message.keyGroups + 1;
    if (group > kShipKeyGroupsPerMessage) {
      error = "more than " + std::to_string(kShipKeyGroupsPerMessage) + " key groups";
      return false;
    }
    key.clear();
    uint64_t count = 0;
    // The key is decoded to text even without csv, because the error texts below name it.
    if (!PeerReadWireField(in, spec.fieldTypes[0], &key, reason, rows != nullptr ? &keyValue : nullptr)) {
      error = "key group " + std::to_string(group) + ", key: " + reason;
      return false;
    }
    if (!in.ReadBE64(count)) {
      error =
          "key group " + std::to_string(group) + " (key " + key + "): record count runs past the end of the message";
      return false;
    }
    uint64_t previous = 0;
    // Nothing is sized from count, which is just what the message states. A count of 5 followed by
    // two whole records fails at record 3, where the time stamp cannot be read.
    for (uint64_t record = 0; record < count; ++record) {
      uint64_t time = 0;
      bool whole = in.ReadBigEndian(kTimeStampBytes, time);
      if (!whole) reason = "time stamp runs past the end of the message";
      if (whole && csv != nullptr) {
        csv->append(key);
        csv->push_back(',');
        PeerAppendInt64(*csv, static_cast<int64_t>(time));
      }
      if (whole && rows != nullptr) {
        rows->times.push_back(time);
        // The key is repeated for each record to keep rows at full width: with 3 fields, a group
        // of two records adds 2 times and 6 fields.
        rows->fields.push_back(keyValue);
      }
      if (!whole || !PeerReadWireValues(in, spec, csv, reason, rows != nullptr ? &rows->fields : nullptr)) {
        error = "key group " + std::to_string(group);
        error += " (key " + key + ", " + std::to_string(count) + " records), record ";
        error += std::to_string(record + 1) + ": " + reason;
        return false;
      }
      // Times 5, 5, 7 pass; 5, 7, 6 fails at record 3, whose line and row are already written and
      // are left to the caller to take back. Order is not compared between groups.
      if (record > 0 && time < previous) {
        error = "key group " + std::to_string(group) + " (key " + key + "): record " + std::to_string(record + 1) +
                " at time " + std::to_string(time) + " follows time " + std::to_string(previous) +
                ": records not in ascending time";
        return false;
      }
      previous = time;
      if (csv != nullptr) csv->push_back('\n');
      ++message.records;
    }
    ++message.keyGroups;
  }
  return true;
}

}  // namespace

const char* PeerShipMessageName(uint32_t type) {
  switch (type) {
    case kShipKeysMessage: return "keys message";
    case kShipRecordsMessage: return "records message";
    case kShipTerminationMessage: return "termination message";
    default: return "message of unknown type";
  }
}

bool PeerDecodeShipMessage(const unsigned char* payload, size_t len, const suts_tsspec& spec, std::string* csv,
                           PeerShipMessage& message, std::string& error, PeerShipRows* rows) {
  message = PeerShipMessage{0, 0, 0, 0};
  // Cleared before the type is read, so the early return below also leaves rows empty.
  if (rows != nullptr) rows->Clear(static_cast<size_t>(spec.numFields));
  PeerReader in(payload, len);
  if (!in.ReadBE32(message.type)) {
    error = "a frame of " + std::to_string(len) + " bytes holds no message type";
    return false;
  }
  // csv may already hold lines of earlier messages; a failure cuts it back to this length and
  // keeps them.
  const size_t csvStart = csv != nullptr ? csv->size() : 0;
  bool ok = true;
  switch (message.type) {
    case kShipKeysMessage: ok = DecodeKeys(in, spec, message, error); break;
    case kShipRecordsMessage: ok = DecodeKeyGroups(in, spec, csv, rows, message, error); break;
    case kShipTerminationMessage:
      if (!in.AtEnd()) {
        error = "termination message with a body of " + std::to_string(in.Remaining()) + " bytes";
        ok = false;
      }
      break;
    default: error = "unknown message type " + std::to_string(message.type); ok = false;
  }
  if (!ok && csv != nullptr) csv->resize(csvStart);
  if (!ok && rows != nullptr) rows->Clear(rows->width);
  return ok;
}
