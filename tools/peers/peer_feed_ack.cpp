// Encoding and checked reading of the feed acknowledgement.
#include "peer_feed_ack.h"

#include "peer_frame.h"
#include "uts_wire.h"

// Writes and reads one fixed-size frame, a BE32 type followed by a BE64 count, with the length in
// front filled in by PeerEndFrame. The reader works on bytes gathered by its caller, which can try
// again with more after kPartial.
void PeerAppendFeedAck(PeerBuffer& out, uint64_t records) {
  const size_t start = PeerBeginFrame(out);
  out.AppendBE32(kFeedAckMessage);
  out.AppendBE64(records);
  PeerEndFrame(out, start);
}

PeerFeedAckRead PeerReadFeedAck(const unsigned char* bytes, size_t n, uint64_t& records, size_t& used,
                                std::string& error) {
  PeerReader reader(bytes, n);
  uint32_t length = 0;
  if (!reader.ReadBE32(length)) return PeerFeedAckRead::kPartial;
  // Checked before the content has arrived, so a wrong length is refused at once instead of
  // kPartial asking for bytes that may never come.
  if (length != kFeedAckPayloadBytes) {
    error =
        "an acknowledgement frame of " + std::to_string(length) + " bytes, not " + std::to_string(kFeedAckPayloadBytes);
    return PeerFeedAckRead::kMalformed;
  }
  uint32_t type = 0;
  uint64_t count = 0;
  if (reader.Remaining() < length) return PeerFeedAckRead::kPartial;
  if (!reader.ReadBE32(type) || !reader.ReadBE64(count)) return PeerFeedAckRead::kPartial;
  if (type != kFeedAckMessage) {
    error = "a message of type " + std::to_string(type) + " where an acknowledgement (type " +
            std::to_string(kFeedAckMessage) + ") belongs";
    return PeerFeedAckRead::kMalformed;
  }
  records = count;
  used = reader.Offset();
  return PeerFeedAckRead::kAck;
}
