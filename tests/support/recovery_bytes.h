// Test support: recovery records and key-file records written by hand, byte for byte as the recovery
// writer and the key file lay them out (host-order numbers, keys and values in stored form).
#pragma once

#include <stdint.h>

#include <string>

// The host-order bytes of a number.
template <class T>
std::string HostBytes(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// A string64 field in stored form: the characters and one NUL.
inline std::string Str(const std::string& text) { return text + '\0'; }

// One recovery record: time stamp, value length, key, value.
inline std::string Record(int64_t time, const std::string& key, const std::string& value) {
  return HostBytes(time) + HostBytes(static_cast<int32_t>(value.size())) + key + value;
}

// One key-file record of a string64 key: its length (host order, counting the NUL), the characters and
// the NUL.
inline std::string KeyRecord(const std::string& text) {
  return HostBytes(static_cast<int32_t>(text.size() + 1)) + Str(text);
}
