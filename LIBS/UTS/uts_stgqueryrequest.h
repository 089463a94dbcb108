// The query request decoder: turns the payload of one frame from a query client into a range query
// (two times and the key in stored form). It reads nothing past the payload, whatever the client sent.
#pragma once

#include <stdint.h>

#include "utl_bytefield.h"
#include "uts_tsspec.h"

// What a request payload turned out to be.
enum class suts_QueryRequestKind {
  kRangeQuery,  // fromTime, toTime and key are set; the caller owns key's heap bytes
  kOtherType,   // a request type other than the range query: no reply is due
  kTruncated,   // the payload ends before the fields its type needs; nothing to free
};

// One decoded range query.
struct suts_StgRangeQuery {
  uint64_t fromTime;      // inclusive
  uint64_t toTime;        // inclusive
  sutl_RawBytefield key;  // field 0 in stored form: numbers in host order, a string with its NUL
};

// Decodes a received request: BE32 type, then for the range query BE64 fromTime, BE64 toTime and the key
// in request form (int32 BE32; int64 and float64 BE64; string64 BE32 n and n characters without NUL).
// Bytes left after the key stay in field (numBytes above 0) for the caller to report. Field is a
// sutl_NetorderByteField or a received sutl_FrameBytes (the two kinds the .cpp instantiates).
// Requires: field holds a received frame ready to be read (a byte field after StartRead); spec's field 0
// has one of the four type codes.
template <class Field>
suts_QueryRequestKind suts_StgDecodeQueryRequest(Field& field, const suts_tsspec& spec, suts_StgRangeQuery& query);
