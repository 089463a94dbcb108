// Range query requests and replies, client side.
#include "peer_query.h"

#include "peer_fields.h"
#include "peer_record.h"
#include "uts_wire.h"

// Builds the payload of a range query and decodes the reply, leaving keys to the field code and
// records to the data-port decoder. Framing is left to the caller. Both functions collect the
// callee's message in reason and put their own prefix before it, so error is written only on
// failure.
bool PeerAppendQueryRequest(PeerBuffer& payload, const suts_tsspec& spec, const std::string& keyText, uint64_t fromTime,
                            uint64_t toTime, std::string& error) {
  const size_t start = payload.Size();
  payload.AppendBE32(kQueryRangeRequest);
  payload.AppendBE64(fromTime);
  payload.AppendBE64(toTime);
  std::string reason;
  if (!PeerAppendRequestKeyFromText(payload, spec.fieldTypes[0], keyText, reason)) {
    // Takes back the type and the two times, 20 bytes, and keeps whatever payload held before.
    payload.Truncate(start);
    error = "key: " + reason;
    return false;
  }
  return true;
}

bool PeerDecodeQueryReply(const unsigned char* payload, size_t len, const suts_tsspec& spec, std::string* csv,
                          long& count, std::string& error) {
  // A reply record has the layout of a data-port record.
  std::string reason;
  if (!PeerDecodeFrameRecords(payload, len, spec, csv, count, reason)) {
    error = "reply " + reason;
    return false;
  }
  return true;
}
