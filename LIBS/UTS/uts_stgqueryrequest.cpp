// The query request decoder: every length is checked against what is left of the payload before it is
// used, and a declared string length is trusted only once its bytes are known to be there.
#include "uts_stgqueryrequest.h"

#include <string.h>

#include "utl_assert.h"
#include "uts_wire.h"

namespace {

constexpr int32_t kTypeBytes = 4;
constexpr int32_t kTimeBytes = 8;
constexpr int32_t kStringLengthBytes = 4;
constexpr int32_t kInt32Bytes = 4;

// Reads a number key (BE32 or BE64 on the wire) into its stored form, host order.
template <class Number>
suts_QueryRequestKind ReadNumberKey(sutl_NetorderByteField& field, sutl_RawBytefield& key) {
  constexpr int32_t kBytes = sizeof(Number);
  if (field.numBytes < kBytes) {
    return suts_QueryRequestKind::kTruncated;
  }
  Number number;
  if constexpr (kBytes == kInt32Bytes) {
    number = field.GetBE32();
  } else {
    number = field.GetBE64();
  }
  key.Allocate(kBytes);
  memcpy(key.Data(), &number, kBytes);
  return suts_QueryRequestKind::kRangeQuery;
}

}  // namespace

suts_QueryRequestKind suts_StgDecodeQueryRequest(sutl_NetorderByteField& field, const suts_tsspec& spec,
                                                 suts_StgRangeQuery& query) {
  query = suts_StgRangeQuery{};
  if (field.numBytes < kTypeBytes) {
    return suts_QueryRequestKind::kTruncated;
  }
  if (field.GetBE32() != kQueryRangeRequest) {
    return suts_QueryRequestKind::kOtherType;
  }
  if (field.numBytes < 2 * kTimeBytes) {
    return suts_QueryRequestKind::kTruncated;
  }
  query.fromTime = field.GetBE64();
  query.toTime = field.GetBE64();
  switch (spec.fieldTypes[0]) {
    case kTypeInt32:
      return ReadNumberKey<uint32_t>(field, query.key);
    case kTypeInt64:
    case kTypeFloat64:
      return ReadNumberKey<uint64_t>(field, query.key);
    case kTypeString64: {
      if (field.numBytes < kStringLengthBytes) {
        return suts_QueryRequestKind::kTruncated;
      }
      const uint32_t characters = field.GetBE32();
      if (characters > static_cast<uint32_t>(field.numBytes)) {
        return suts_QueryRequestKind::kTruncated;
      }
      query.key.Allocate(static_cast<int32_t>(characters) + 1);
      field.GetBytes(query.key.Data(), characters);
      query.key.Data()[characters] = '\0';
      return suts_QueryRequestKind::kRangeQuery;
    }
    default:
      SUTL_INTERNAL_ERROR("ERROR, bad specfield\n");
  }
}
