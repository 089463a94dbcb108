// The one reader of a fixed-size number field on the wire (the data feed's values and keys, a query's
// key): big-endian there, stored as the same bits in host order in suts_FixedFieldBytes(type) bytes.
#pragma once

#include <stdint.h>
#include <string.h>

#include "utl_bytefield.h"
#include "uts_tsspec.h"

// Requires: suts_FixedFieldBytes(type) > 0 and field in its read phase. Reads the number into out
// (allocated here) and returns true; returns false, reading and allocating nothing, when the field
// holds fewer bytes than the number takes. Field is a sutl_NetorderByteField or a received
// sutl_FrameBytes.
template <class Field>
bool suts_ReadWireNumber(Field& field, int32_t type, sutl_RawBytefield& out) {
  const int32_t bytes = suts_FixedFieldBytes(type);
  if (field.numBytes < bytes) return false;
  out.Allocate(bytes);
  if (bytes == 4) {
    const uint32_t bits = field.GetBE32();
    memcpy(out.Data(), &bits, sizeof bits);
  } else {
    const uint64_t bits = field.GetBE64();
    memcpy(out.Data(), &bits, sizeof bits);
  }
  return true;
}
