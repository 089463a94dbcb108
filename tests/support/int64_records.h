// Test support: the record layout of the unit tests of the ingest path, an int64 key and one int64
// value, and the 8-byte fields that hold such keys and values.
#pragma once

#include <stdint.h>
#include <string.h>

#include "utl_bytefield.h"
#include "uts_tsspec.h"

// The layout int64 key, int64 value; its fields are never freed (a static of the test process).
inline const suts_tsspec& Int64RecordSpec() {
  static int32_t types[] = {kTypeInt64, kTypeInt64};
  static suts_tsspec spec{nullptr, 2, types, nullptr};
  return spec;
}

// A heap field holding the host-order bytes of v; the caller (or whoever takes it over) frees it.
inline sutl_RawBytefield Int64Field(int64_t v) {
  sutl_RawBytefield field;
  field.Allocate(sizeof v);
  memcpy(field.Data(), &v, sizeof v);
  return field;
}
