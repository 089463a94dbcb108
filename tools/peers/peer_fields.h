// Wire forms of single fields, by the type codes of the record specification: from CSV text to wire
// form, and from wire form, checked, back to CSV text. Numbers are big-endian; a string64 is a BE32
// length L counting its terminating NUL, then its characters and the NUL.
#pragma once

#include <stdint.h>

#include <string>

#include "peer_bytes.h"

// The type word of a type code ("int32", ...), or "unknown type".
const char* PeerTypeName(int32_t type);

// Appends the wire form of a field of the given type whose CSV text is text. Numbers may carry spaces
// around them; a string is taken byte for byte and must not hold a NUL. On failure appends nothing and
// sets error.
bool PeerAppendWireFromText(PeerBuffer& out, int32_t type, const std::string& text, std::string& error);

// Appends a query key in its request form: numbers as in wire form, a string as a BE32 count of its
// characters and the characters, without a NUL.
bool PeerAppendRequestKeyFromText(PeerBuffer& out, int32_t type, const std::string& text, std::string& error);

// One decoded field, for a tool that stores fields by type: the spec's type code says which member
// holds the value (integer for int32 and int64, real for float64, text for string64, without its NUL).
struct PeerWireValue {
  int64_t integer = 0;
  double real = 0;
  std::string text;
};

// Reads one field in wire form and checks it: it must lie within the reader's bytes, and a string must
// have a length of at least 1, its NUL as its last byte and no NUL before. Appends the CSV text of the
// value to csv unless csv is null, and stores the value in value unless value is null.
bool PeerReadWireField(PeerReader& in, int32_t type, std::string* csv, std::string& error,
                       PeerWireValue* value = nullptr);
