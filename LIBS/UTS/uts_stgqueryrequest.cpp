// The query request decoder: every length is checked against what is left of the payload before it is
// used, and a declared string length is trusted only once its bytes are known to be there.
#include "uts_stgqueryrequest.h"

#include <string.h>

#include "utl_assert.h"
#include "utl_tcpframe.h"
#include "uts_wire.h"
#include "uts_wirenumber.h"

template <class Field>
suts_QueryRequestKind suts_StgDecodeQueryRequest(Field& field, const suts_tsspec& spec, suts_StgRangeQuery& query) {
  query = suts_StgRangeQuery{};
  if (field.numBytes < kQueryRequestTypeBytes) {
    return suts_QueryRequestKind::kTruncated;
  }
  if (field.GetBE32() != kQueryRangeRequest) {
    return suts_QueryRequestKind::kOtherType;
  }
  // The type was read alone, so that a request of another type is passed over whatever its length.
  if (field.numBytes < kQueryRequestHeaderBytes - kQueryRequestTypeBytes) {
    return suts_QueryRequestKind::kTruncated;
  }
  query.fromTime = field.GetBE64();
  query.toTime = field.GetBE64();
  switch (spec.fieldTypes[0]) {
    case kTypeInt32:
    case kTypeInt64:
    case kTypeFloat64:
      return suts_ReadWireNumber(field, spec.fieldTypes[0], query.key) ? suts_QueryRequestKind::kRangeQuery
                                                                       : suts_QueryRequestKind::kTruncated;
    case kTypeString64: {
      if (field.numBytes < kWireStringLengthBytes) {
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
    default: SUTL_INTERNAL_ERROR("ERROR, bad specfield\n");
  }
}

template suts_QueryRequestKind suts_StgDecodeQueryRequest(sutl_NetorderByteField& field, const suts_tsspec& spec,
                                                          suts_StgRangeQuery& query);
template suts_QueryRequestKind suts_StgDecodeQueryRequest(sutl_FrameBytes& field, const suts_tsspec& spec,
                                                          suts_StgRangeQuery& query);
