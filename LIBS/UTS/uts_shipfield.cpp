// The stored-to-wire field encoder and the ship queue's time order.
#include "uts_shipfield.h"

#include <stdint.h>
#include <string.h>

namespace {

// Stored sizes, fixed when compiling: int64 and float64 are stored alike.
constexpr int kInt32Bytes = suts_FixedFieldBytes(kTypeInt32);
constexpr int kInt64OrFloat64Bytes = suts_FixedFieldBytes(kTypeInt64);
static_assert(kInt64OrFloat64Bytes == suts_FixedFieldBytes(kTypeFloat64), "int64 and float64 share one branch");

}  // namespace

void suts_ShpThrdAddBfToShpField(sutl_NetorderByteField& out, const sutl_RawBytefield& in, const suts_tsspec& spec,
                                 int fieldIndex, int& position) {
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
      position += kInt32Bytes;
      break;
    }
    case kTypeInt64:
    case kTypeFloat64: {
      uint64_t v;
      memcpy(&v, stored, sizeof v);
      out.AddBE64(v);
      position += kInt64OrFloat64Bytes;
      break;
    }
    default: break;
  }
}

long suts_StgShipQComp::Compare(const sutl_list_base_iter& a, const sutl_list_base_iter& b) {
  const uint64_t ta = static_cast<uint64_t>(suts_StgShipQNodes::ValueOf(a).entry.time);
  const uint64_t tb = static_cast<uint64_t>(suts_StgShipQNodes::ValueOf(b).entry.time);
  if (ta < tb) return -1;
  return ta == tb ? 0 : 1;
}
