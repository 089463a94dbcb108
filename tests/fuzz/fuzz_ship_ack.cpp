// Fuzz target: the check of a ship acknowledgement as the acknowledgement reader applies it to each frame
// it reads. The input's first 16 bytes are the pass waiting and its record count (big-endian), the rest
// frames of kShipAckFrameBytes bytes. A frame passes only when it is byte for byte the acknowledgement of
// that pass, a frame refused names a reason, and the pass number reported is the frame's own.
#include <stdlib.h>
#include <string.h>

#include "fuzz_support.h"
#include "uts_shipack.h"

namespace {

uint64_t LoadBE(const uint8_t* p, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

void StoreBE(uint8_t* p, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzAbortOnInternalError();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  const uint64_t pass = LoadBE(data, 8);
  const uint64_t records = LoadBE(data + 8, 8);
  uint8_t expected[kShipAckFrameBytes];
  StoreBE(expected, kShipAckPayloadBytes, 4);
  StoreBE(expected + 4, kShipAckMessage, 4);
  StoreBE(expected + 8, pass, 8);
  StoreBE(expected + 16, records, 8);
  for (size_t at = 16; at + kShipAckFrameBytes <= size; at += kShipAckFrameBytes) {
    const uint8_t* frame = data + at;
    uint64_t acked = ~0ULL;
    const suts_ShipAckVerdict verdict = suts_CheckShipAck(frame, pass, records, acked);
    const bool exact = memcmp(frame, expected, sizeof expected) == 0;
    if ((verdict == kShipAckOk) != exact) abort();
    if (verdict != kShipAckOk && suts_ShipAckVerdictText(verdict)[0] == '\0') abort();
    const bool headOk = memcmp(frame, expected, 8) == 0;
    if (headOk ? acked != LoadBE(frame + 8, 8) : acked != 0) abort();
    if (verdict == kShipAckWrongPass && (!headOk || acked == pass)) abort();
  }
  return 0;
}
