// Test support: byte strings built by hand, as the feed, the ship link and the query connections carry
// them (big-endian numbers, strings with their length, frames with their length prefix) and as the
// store keeps them (host-order numbers, strings with their NUL).
#pragma once

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The parts one after another.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The low `bytes` bytes of value, most significant first.
inline Bytes BigEndian(uint64_t value, int bytes) {
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}
inline Bytes BE32(uint32_t value) { return BigEndian(value, 4); }
inline Bytes BE64(uint64_t value) { return BigEndian(value, 8); }

// A frame: the payload's length (4 bytes, big-endian), then the payload.
inline Bytes Frame(const Bytes& payload) { return Cat({BE32(static_cast<uint32_t>(payload.size())), payload}); }

// A number in host order, as the store keeps it.
template <class T>
Bytes HostOrder(T value) {
  Bytes out(sizeof value);
  memcpy(out.data(), &value, sizeof value);
  return out;
}

// A string64 as the store keeps it: the characters and one NUL.
inline Bytes StoredString(const std::string& text) { return Cat({Bytes(text.begin(), text.end()), Bytes{0}}); }

// A string64 as the feed, the ship link and the replies carry it: the length counts the NUL.
inline Bytes WireString(const std::string& text) {
  return Cat({BE32(static_cast<uint32_t>(text.size() + 1)), StoredString(text)});
}
