// The acknowledgement check: length, type, pass number, record count, in this order.
#include "uts_shipack.h"

namespace {

// Shifts in the most significant byte first, so 00 00 01 02 gives 258; with more than 8 bytes the
// first ones would be shifted out.
uint64_t LoadBE(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Offsets count from the frame's start, length field included; the last read ends at byte 24, so
// the frame must hold at least that many.
constexpr int kLengthOffset = 0;
constexpr int kTypeOffset = 4;
constexpr int kPassOffset = 8;
constexpr int kCountOffset = 16;

}  // namespace

suts_ShipAckVerdict suts_CheckShipAck(const unsigned char* frame, uint64_t pass, uint64_t records,
                                      uint64_t& ackedPass) {
  ackedPass = 0;
  if (LoadBE(frame + kLengthOffset, 4) != kShipAckPayloadBytes) return kShipAckBadLength;
  if (LoadBE(frame + kTypeOffset, 4) != kShipAckMessage) return kShipAckBadType;
  // Stored before the comparison, so a wrong pass or count still tells the caller which pass was
  // named.
  ackedPass = LoadBE(frame + kPassOffset, 8);
  if (ackedPass != pass) return kShipAckWrongPass;
  if (LoadBE(frame + kCountOffset, 8) != records) return kShipAckWrongCount;
  return kShipAckOk;
}

const char* suts_ShipAckVerdictText(suts_ShipAckVerdict verdict) {
  switch (verdict) {
    case kShipAckOk: return "";
    case kShipAckBadLength: return "a frame of another length than an acknowledgement's";
    case kShipAckBadType: return "a frame that is not an acknowledgement";
    case kShipAckWrongPass: return "an acknowledgement of another pass than the oldest one waiting";
    case kShipAckWrongCount: return "an acknowledgement with another record count than the pass carried";
  }
  // Reached only by a value outside the enumerators.
  return "an unknown verdict";
}
