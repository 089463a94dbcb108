// Fuzz target: the spec-file loader. The input is a spec file; a load either fills the whole spec,
// with a known type code and a name for every field, or leaves it empty.
#include <stdlib.h>

#include "fuzz_support.h"
#include "uts_tsspec.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzAbortOnInternalError();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = FuzzScratchDir() + "/specfile";
  FuzzWriteFile(path, data, size);
  suts_tsspec spec{};
  const int result = spec.Init(path.c_str());
  if (result == kSpecLoaded) {
    if (spec.specName == nullptr || spec.numFields < 0) abort();
    for (int32_t i = 0; i < spec.numFields; ++i) {
      const int32_t type = spec.fieldTypes[i];
      if (type < kTypeString64 || type > kTypeFloat64 || spec.fieldNames[i] == nullptr) abort();
    }
  } else if (spec.numFields != 0 || spec.fieldTypes != nullptr || spec.specName != nullptr) {
    abort();
  }
  spec.Clear();
  return 0;
}
