// Fuzz target: the query request decoder. The first byte chooses the key type, the rest is one
// request payload. A decoded key must be in stored form, and nothing past the payload may be read.
#include <stdlib.h>

#include "fuzz_support.h"
#include "utl_bytefield.h"
#include "uts_stgqueryrequest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzAbortOnInternalError();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const suts_tsspec& spec = FuzzSpec(data[0]);
  sutl_NetorderByteField field;
  field.Reset();
  field.AddBytes(data + 1, size - 1);
  field.Flush();
  field.StartRead();
  suts_StgRangeQuery query;
  const suts_QueryRequestKind kind = suts_StgDecodeQueryRequest(field, spec, query);
  if (field.numBytes < 0) abort();
  if (kind == suts_QueryRequestKind::kRangeQuery) {
    const int32_t type = spec.fieldTypes[0];
    if (type != kTypeString64 ? query.key.length != suts_FixedFieldBytes(type)
                              : (query.key.length < 1 || query.key.Data()[query.key.length - 1] != '\0')) {
      abort();
    }
    query.key.Free();
  }
  return 0;
}
