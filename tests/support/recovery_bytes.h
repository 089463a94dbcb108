// Test support: recovery records written by hand, byte for byte as the recovery writer lays them out
// (host-order time stamp and value length, then the key and the value in stored form).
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
