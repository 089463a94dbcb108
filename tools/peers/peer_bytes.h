// Byte buffers for the peer tools' wire forms: a growable output buffer with big-endian appends, and a
// reader over received bytes whose every read is checked against what remains, so a malformed message
// is refused instead of being read past its end.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

inline void PeerStoreBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline void PeerStoreBE64(unsigned char* p, uint64_t v) {
  PeerStoreBE32(p, static_cast<uint32_t>(v >> 32));
  PeerStoreBE32(p + 4, static_cast<uint32_t>(v));
}

inline uint32_t PeerLoadBE32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t PeerLoadBE64(const unsigned char* p) {
  return (static_cast<uint64_t>(PeerLoadBE32(p)) << 32) | PeerLoadBE32(p + 4);
}

// Growable output buffer. Invariant: size <= bytes.size(); bytes [0, size) are the content. Clearing
// keeps the storage, so a buffer reused message after message stops allocating at its largest size.
class PeerBuffer {
 public:
  size_t Size() const { return size; }
  const unsigned char* Data() const { return bytes.data(); }
  unsigned char* Data() { return bytes.data(); }
  void Clear() { size = 0; }
  // Requires: newSize <= Size().
  void Truncate(size_t newSize) { size = newSize; }

  // Makes room for n more bytes at the end and returns where they start.
  unsigned char* Extend(size_t n) {
    if (size + n > bytes.size()) Grow(size + n);
    unsigned char* start = bytes.data() + size;
    size += n;
    return start;
  }
  void AppendBytes(const void* p, size_t n) {
    if (n != 0) memcpy(Extend(n), p, n);
  }
  void AppendBE32(uint32_t v) { PeerStoreBE32(Extend(4), v); }
  void AppendBE64(uint64_t v) { PeerStoreBE64(Extend(8), v); }
  // Requires: offset + 4 <= Size().
  void PutBE32At(size_t offset, uint32_t v) { PeerStoreBE32(bytes.data() + offset, v); }

 private:
  static constexpr size_t kInitialBytes = 4096;
  void Grow(size_t needed) {
    size_t grown = bytes.size() < kInitialBytes ? kInitialBytes : bytes.size() * 2;
    bytes.resize(grown < needed ? needed : grown);
  }

  std::vector<unsigned char> bytes;
  size_t size = 0;
};

// Reader over bytes it does not own. Every read returns false, and consumes nothing, when fewer bytes
// remain than it needs. Invariant: offset <= size.
class PeerReader {
 public:
  PeerReader(const unsigned char* bytes, size_t count) : data(bytes), size(count) {}

  size_t Offset() const { return offset; }
  size_t Remaining() const { return size - offset; }
  bool AtEnd() const { return offset == size; }

  bool ReadBE32(uint32_t& v) {
    if (Remaining() < 4) return false;
    v = PeerLoadBE32(data + offset);
    offset += 4;
    return true;
  }
  bool ReadBE64(uint64_t& v) {
    if (Remaining() < 8) return false;
    v = PeerLoadBE64(data + offset);
    offset += 8;
    return true;
  }
  // Reads a big-endian number of n bytes, 1 <= n <= 8, such as a field of suts_FixedFieldBytes(type).
  bool ReadBigEndian(size_t n, uint64_t& v) {
    if (Remaining() < n) return false;
    uint64_t bits = 0;
    for (size_t i = 0; i < n; ++i) bits = (bits << 8) | data[offset + i];
    v = bits;
    offset += n;
    return true;
  }
  // Points bytes at the next n bytes and moves past them.
  bool ReadBytes(size_t n, const unsigned char*& bytes) {
    if (Remaining() < n) return false;
    bytes = data + offset;
    offset += n;
    return true;
  }

 private:
  const unsigned char* data;
  size_t size;
  size_t offset = 0;
};
