// Encoding of the ship pass acknowledgement.
#include "peer_ack.h"

#include "peer_frame.h"
#include "uts_wire.h"

// Builds one complete frame at the end of out: the length is reserved first and filled in once the
// 20 content bytes are in place.
void PeerAppendShipAck(PeerBuffer& out, uint64_t pass, uint64_t records) {
  const size_t start = PeerBeginFrame(out);
  out.AppendBE32(kShipAckMessage);
  out.AppendBE64(pass);
  out.AppendBE64(records);
  PeerEndFrame(out, start);
}
