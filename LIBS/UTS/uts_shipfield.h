// Ship message encoding shared by the shipper and the query engine: the stateless stored-to-wire field
// encoder (any thread, its own byte field) and the ship queue that orders one key's records by time.
#pragma once

#include <stdint.h>
#include <string.h>

#include "utl_bytefield.h"
#include "utl_listbase.h"
#include "uts_stgbucket.h"
#include "uts_tsspec.h"

// Appends to out, in wire form, the field of type spec.fieldTypes[fieldIndex] that starts at byte
// offset position of in's stored bytes, and moves position past it. string64 goes out as BE32 length
// (characters plus the NUL) and the bytes with their NUL; int32, int64 and float64 as their bytes in
// big-endian order (a double's bit pattern is swapped, never converted). Any other type code appends
// nothing and leaves position alone. Out is a sutl_NetorderByteField (ship messages) or a
// sutl_FrameBuffer (query replies): the same bytes either way.
// Requires: in holds that field's stored form at position (a string64 ends in a NUL within in).
// Stored sizes, fixed when compiling: int64 and float64 are stored alike.
constexpr int kShipInt32Bytes = suts_FixedFieldBytes(kTypeInt32);
constexpr int kShipInt64OrFloat64Bytes = suts_FixedFieldBytes(kTypeInt64);
static_assert(kShipInt64OrFloat64Bytes == suts_FixedFieldBytes(kTypeFloat64), "int64 and float64 share one branch");

template <class Out>
void suts_ShpThrdAddBfToShpField(Out& out, const sutl_RawBytefield& in, const suts_tsspec& spec, int fieldIndex,
                                 int& position) {
  const unsigned char* stored = in.Data() + position;
  switch (spec.fieldTypes[fieldIndex]) {
    case kTypeString64: {
      const size_t wireLength = strlen(reinterpret_cast<const char*>(stored)) + 1;
      out.AddBE32(static_cast<uint32_t>(wireLength));
      out.AddBytes(stored, wireLength);
      position += static_cast<int>(wireLength);
      break;
    }
    case kTypeInt32: {
      uint32_t v;
      memcpy(&v, stored, sizeof v);
      out.AddBE32(v);
      position += kShipInt32Bytes;
      break;
    }
    case kTypeInt64:
    case kTypeFloat64: {
      uint64_t v;
      memcpy(&v, stored, sizeof v);
      out.AddBE64(v);
      position += kShipInt64OrFloat64Bytes;
      break;
    }
    default: break;
  }
}

// One record of a ship queue: a shallow copy of a bucket entry, sharing the value bytes in the entry's
// arena, which the shipper keeps from being freed until the key group has been encoded.
struct suts_StgShipQEntry {
  suts_StgBucketEntry entry;
};

// A ship queue is a bare sutl_list_base of these nodes (one heap block each), owned by the shipper
// thread and emptied after every key group.
using suts_StgShipQNodes = sutl_LIST<suts_StgShipQEntry>;

// Orders ship queue nodes by time as unsigned 64-bit values. Stateless; one lives on the stack per key
// group. Sorting with it puts records with equal times in the reverse of their order in the queue.
class suts_StgShipQComp : public sutl_Comparator<sutl_list_base_iter> {
 public:
  ~suts_StgShipQComp() override {}
  // -1 when a's time is smaller, 0 when equal, 1 when larger. Requires: a and b are on ship queue nodes.
  long Compare(const sutl_list_base_iter& a, const sutl_list_base_iter& b) override;
};
