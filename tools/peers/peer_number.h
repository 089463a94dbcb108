// Numbers as the peer tools read and write them in CSV and on their command lines: strict parsing (the
// whole text must be the number, in range) and formatting that reads back to the same value, float64
// included.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// Each parser takes the text without its surrounding spaces and tabs, which it ignores, and fails on an
// empty text, on anything after the number and on a value out of range.
bool PeerParseInt64(const char* text, size_t len, int64_t& value);
bool PeerParseInt32(const char* text, size_t len, int32_t& value);
// Decimal digits only (no sign).
bool PeerParseUInt64(const char* text, size_t len, uint64_t& value);
// Any form strtod reads, including inf and nan.
bool PeerParseFloat64(const char* text, size_t len, double& value);

// Convenience forms for command-line arguments (NUL-terminated).
bool PeerParseLongArg(const char* text, long min, long max, long& value);
// The same for the argument or option called name; a refusal is reported on standard error as
// "TOOL: NAME needs a number from MIN to MAX, not "TEXT"".
bool PeerLongArg(const char* tool, const char* name, const char* text, long min, long max, long& value);

// A size in bytes: decimal digits, then optionally K, M or G (powers of 1024), from 1 byte up to
// INT64_MAX bytes ("64M" is 67108864).
bool PeerParseSize(const char* text, int64_t& bytes);

void PeerAppendInt64(std::string& out, int64_t value);
// The shortest text that reads back (with strtod) to exactly the same double.
void PeerAppendFloat64(std::string& out, double value);
