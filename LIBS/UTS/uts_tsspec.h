// The record specification: the number of fields of a record, each field's type code and name, loaded
// once at start-up from a spec file. Field 0 is the record's key; fields 1 and onwards are its values.
#pragma once

#include <stdint.h>

// Field type codes. The spec file names them by the type words "string64", "int32", "int64" and
// "float64" (matched whole and case-sensitively); no other code appears in a loaded spec.
constexpr int32_t kTypeString64 = 1;  // characters and one terminating NUL, variable length
constexpr int32_t kTypeInt32 = 2;     // 4 bytes
constexpr int32_t kTypeInt64 = 3;     // 8 bytes
constexpr int32_t kTypeFloat64 = 4;   // 8 bytes, an IEEE 754 double moved as its bit pattern

// A record's time stamp: signed 64-bit microseconds, 8 bytes in every form it takes (big-endian in
// frames and queries, host order in the recovery files and in memory).
constexpr int32_t kTimeStampBytes = 8;

// The largest stored size of a fixed-size field.
constexpr int32_t kMaxFixedFieldBytes = 8;

// The one rule for the stored size of a field of a fixed-size type: 4 bytes for int32, 8 for int64 and
// float64 (host byte order). 0 for string64, whose stored size is its characters and the NUL, and for
// any code that is not a type.
constexpr int32_t suts_FixedFieldBytes(int32_t type) {
  return type == kTypeInt32 ? 4 : (type == kTypeInt64 || type == kTypeFloat64) ? kMaxFixedFieldBytes : 0;
}
// A stored number moves through C variables as an int32_t, int64_t or double (or the unsigned integer
// of the same width), whose sizes must be the stored sizes.
static_assert(suts_FixedFieldBytes(kTypeInt32) == sizeof(int32_t) &&
                  suts_FixedFieldBytes(kTypeInt64) == sizeof(int64_t) &&
                  suts_FixedFieldBytes(kTypeFloat64) == sizeof(double),
              "a stored number is the bytes of its C type");

// Results of suts_tsspec::Init.
constexpr int kSpecLoaded = 0;          // the spec is loaded (possibly with no field)
constexpr int kSpecBadFile = 1;         // the file cannot be opened, or a type word is not one of the four
constexpr int kSpecIncompleteFile = 2;  // the file ends before the spec name or right after a type word

// A plain structure without constructor or destructor: its owner zero-initialises it (suts_tsspec s{};)
// and calls Clear() before it goes away. Loaded on the main thread at start-up, then read-only and read
// by every thread without a lock.
// Invariants once loaded:
//   1. fieldTypes and fieldNames hold numFields entries each; the spec owns specName, both arrays and
//      every name string.
//   2. Every entry of fieldTypes is one of the four type codes above.
// Empty (all zero or null) before Init, after a failed Init that had opened its file, and after Clear().
struct suts_tsspec {
  char* specName;       // heap copy of the spec's own name (the file's first token); null until loaded
  int32_t numFields;    // number of fields, 0 or more
  int32_t* fieldTypes;  // heap array of numFields type codes, in file order; null until loaded
  char** fieldNames;    // heap array of numFields heap strings, in file order; null until loaded

  // Loads the spec file at path. Returns kSpecLoaded, kSpecBadFile or kSpecIncompleteFile after writing
  // the reason to standard error. When the file cannot be opened the spec keeps its content; once the
  // file is open the old content is freed first, so any other failure leaves the spec empty.
  [[nodiscard]] int Init(const char* path);
  // Frees everything the spec owns and leaves it empty; harmless on an empty spec and when repeated.
  void Clear();
};
