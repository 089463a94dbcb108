// The recovery data dump: one line per record of a recovery directory, read with a playback and
// decoded by the record specification. Numbers are read in host byte order, as the files hold them.
#include "uts_stgdump.h"

#include <stdint.h>
#include <string.h>

#include "uts_stgplayback.h"
#include "uts_tsspec.h"

namespace {

// Prints the field of the given type stored at bytes to stream, and returns its stored size (0 for a
// type that prints nothing).
int32_t PrintField(FILE* stream, int32_t type, const unsigned char* bytes) {
  switch (type) {
    case kTypeString64: {
      const char* text = reinterpret_cast<const char*>(bytes);
      fprintf(stream, " %s ", text);
      return static_cast<int32_t>(strlen(text)) + 1;
    }
    case kTypeInt32: {
      int32_t v;
      memcpy(&v, bytes, sizeof v);
      fprintf(stream, " %d ", v);
      break;
    }
    case kTypeInt64: {
      int64_t v;
      memcpy(&v, bytes, sizeof v);
      fprintf(stream, " %ld ", static_cast<long>(v));
      break;
    }
    case kTypeFloat64: {
      double v;
      memcpy(&v, bytes, sizeof v);
      fprintf(stream, " %lf ", v);
      break;
    }
    default: break;
  }
  return suts_FixedFieldBytes(type);
}

}  // namespace

void suts_StgPrintRecoverData(FILE* out, const suts_tsspec& spec, const char* directory) {
  suts_StgRecoveryPlayback playback(spec, directory);
  suts_StgEntry entry;
  while (playback.QNext(entry) == 0) {
    // The playback guarantees that the key is field 0 in stored form and that the value holds exactly
    // the stored forms of fields 1 .. n-1, so the walk below stays inside the value.
    if (spec.numFields > 0) PrintField(stderr, spec.fieldTypes[0], entry.key.Data());
    fprintf(out, " -> %lu ", static_cast<unsigned long>(entry.time));
    const unsigned char* value = entry.value.Data();
    int32_t offset = 0;
    for (int32_t i = 1; i < spec.numFields; ++i) offset += PrintField(stderr, spec.fieldTypes[i], value + offset);
    entry.key.Free();
    entry.value.Free();
    fputc('\n', stderr);
  }
}
