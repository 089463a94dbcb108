// Fuzz target: the key-file reload. The first byte chooses the key type, the rest is an old key file.
// Whatever it holds, the reload files each key once, copies it, and reports damage instead of failing.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "uts_stgkeyfile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzAbortOnInternalError();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const suts_tsspec& spec = FuzzSpec(data[0]);
  static const int copy = open("/dev/null", O_WRONLY);
  const int old = memfd_create("KeyFile", 0);
  if (old < 0 || copy < 0) abort();
  if (size > 1 && write(old, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) abort();
  if (lseek(old, 0, SEEK_SET) != 0) abort();
  suts_StgKeyIndex index;
  suts_StgKeyRefList refs;
  suts_StgReadKeyFile(spec, old, "fuzz/KeyFile", copy, index, refs);
  close(old);
  for (sutl_list_base_iter it = refs.First(); !it.AtEnd(); it.Forward()) {
    const suts_StgKeyReference& ref = suts_StgKeyRefList::ValueOf(it);
    if (index.Find(ref.key) != ref.node) abort();
  }
  suts_StgFreeKeyIndex(index, refs);
  return 0;
}
