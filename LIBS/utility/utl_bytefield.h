// The byte strings of all record data: sutl_RawBytefield, a 16-byte handle to 12 inline bytes or a heap
// array; sutl_NetorderByteField, an append-then-read stream of 8-byte words, with no per-byte allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "utl_queue.h"

// A byte string: the bytes live in storage when length <= kInlineBytes, else in a heap array of
// length bytes (sutl_AllocateBlock, freed with the same length) whose pointer is kept in storage. A plain value:
// copying copies the handle and passes the heap array on; the last holder calls Free.
struct sutl_RawBytefield {
  static constexpr int32_t kInlineBytes = 12;

  int32_t length;
  unsigned char storage[kInlineBytes];

  unsigned char* HeapBytes() const {
    unsigned char* p;
    memcpy(&p, storage, sizeof p);
    return p;
  }
  void SetHeapBytes(unsigned char* p) { memcpy(storage, &p, sizeof p); }
  unsigned char* Data() { return length <= kInlineBytes ? storage : HeapBytes(); }
  const unsigned char* Data() const { return length <= kInlineBytes ? storage : HeapBytes(); }
  // Sets length; above kInlineBytes allocates a heap array of len bytes. Does not free earlier
  // content. Ends the process with a message should memory run out.
  void Allocate(int32_t len) {
    length = len;
    if (len > kInlineBytes) AllocateHeap(len);
  }
  // Frees the heap array (if any) and sets length to 0.
  void Free() {
    if (length > kInlineBytes) FreeHeap();
    length = 0;
  }

 private:
  // The out-of-line halves of Allocate and Free: the heap array of a field longer than kInlineBytes.
  void AllocateHeap(int32_t len);
  void FreeHeap();
};
static_assert(sizeof(sutl_RawBytefield) == 16, "a raw byte field is a 16-byte handle");
static_assert(sizeof(unsigned char*) <= sutl_RawBytefield::kInlineBytes, "pointer fits in storage");

// Three-way order of raw byte fields: the shorter is less (signed lengths); at equal length the
// first differing byte decides, compared unsigned; equal length and bytes are equal.
struct sutl_RawBytefieldComparator {
  long operator()(const sutl_RawBytefield& a, const sutl_RawBytefield& b) const {
    if (a.length != b.length) return a.length < b.length ? -1 : 1;
    if (a.length <= 0) return 0;
    if (a.length <= sutl_RawBytefield::kInlineBytes) return CompareInline(a.storage, b.storage, a.length);
    int c = memcmp(a.HeapBytes(), b.HeapBytes(), static_cast<size_t>(a.length));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }

 private:
  // Big-endian value of the first n (1..8) bytes at p, as an unsigned number whose order is memcmp's.
  static uint64_t Prefix(const unsigned char* p, int32_t n) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    w = __builtin_bswap64(w);
    return n >= 8 ? w : (w >> (8 * (8 - n)));
  }
  // Requires: 1 <= length <= kInlineBytes; a and b are inline storages.
  static long CompareInline(const unsigned char* a, const unsigned char* b, int32_t length) {
    const int32_t head = length < 8 ? length : 8;
    uint64_t x = Prefix(a, head), y = Prefix(b, head);
    if (x == y && length > 8) {
      uint32_t u, v;
      memcpy(&u, a + 8, sizeof u);
      memcpy(&v, b + 8, sizeof v);
      const int32_t tail = length - 8;
      x = __builtin_bswap32(u) >> (8 * (4 - tail));
      y = __builtin_bswap32(v) >> (8 * (4 - tail));
    }
    return x < y ? -1 : (x > y ? 1 : 0);
  }
};

// A message buffer used in two phases: filled (AddByte..., Flush), then read (StartRead, GetByte...)
// or sent; writing and reading are never interleaved, since stagingWord serves both. Byte i of the
// stream is byte i % 8, in memory order, of word i / 8. Belongs to one thread.
// Invariants while filling: words holds numBytes / 8 full words, stagingWord the numBytes % 8 bytes
// that follow (after Flush, words also holds that partial word). While reading: numBytes counts the
// bytes left; stagingWord's bytes from readOffset on come first, then words.
class sutl_NetorderByteField {
 public:
  static constexpr int32_t kWordBytes = 8;
  static constexpr int32_t kWordMask = kWordBytes - 1;  // kWordBytes is a power of two
  static constexpr long kWordBlockSize = 32;

  int32_t numBytes;                 // bytes written and not yet read
  int32_t readOffset;               // next byte of stagingWord to read; kWordBytes = used up
  sutl_QUEUE<unsigned long> words;  // the stream, kWordBytes bytes per word, in order
  unsigned long stagingWord;        // collects bytes being written; holds the word being read

  sutl_NetorderByteField() : numBytes(0), readOffset(kWordBytes), words(kWordBlockSize), stagingWord(0) {}
  sutl_NetorderByteField(const sutl_NetorderByteField&) = delete;
  sutl_NetorderByteField& operator=(const sutl_NetorderByteField&) = delete;

  // Discards everything held; the word blocks stay for reuse.
  void Reset() {
    numBytes = 0;
    while (words.numEntries > 0) words.Get();
  }

  void AddByte(unsigned char b) {
    StagingBytes()[numBytes & kWordMask] = b;
    ++numBytes;
    if ((numBytes & kWordMask) == 0) words.Add(stagingWord);
  }

  // Requires: the last AddByte is done. Appends the partly filled staging word, if any.
  void Flush() {
    if ((numBytes & kWordMask) != 0) words.Add(stagingWord);
  }

  void StartRead() { readOffset = kWordBytes; }

  // Requires: Flush and StartRead were called and numBytes > 0.
  unsigned char GetByte() {
    if (readOffset == kWordBytes) {
      stagingWord = words.Get();
      readOffset = 0;
    }
    --numBytes;
    return StagingBytes()[readOffset++];
  }

  void AddBE32(uint32_t v) { AddWireWord(__builtin_bswap32(v), 4); }
  void AddBE64(uint64_t v) { AddWireWord(__builtin_bswap64(v), 8); }
  // Requires: at least 4 (8) bytes remain to be read.
  uint32_t GetBE32() { return __builtin_bswap32(static_cast<uint32_t>(GetWireWord(4))); }
  uint64_t GetBE64() { return __builtin_bswap64(GetWireWord(8)); }

  // Same result as n AddByte calls; whole words are copied at once when the stream is word-aligned.
  void AddBytes(const void* p, size_t n) {
    const unsigned char* src = static_cast<const unsigned char*>(p);
    while (n > 0 && (numBytes & kWordMask) != 0) {
      AddByte(*src++);
      --n;
    }
    while (n >= static_cast<size_t>(kWordBytes)) {
      memcpy(&stagingWord, src, kWordBytes);
      words.Add(stagingWord);
      numBytes += kWordBytes;
      src += kWordBytes;
      n -= kWordBytes;
    }
    while (n > 0) {
      AddByte(*src++);
      --n;
    }
  }

  // Same result as n GetByte calls; whole words are copied at once when reading is word-aligned.
  void GetBytes(void* p, size_t n) {
    unsigned char* dst = static_cast<unsigned char*>(p);
    while (n > 0 && readOffset != kWordBytes) {
      *dst++ = GetByte();
      --n;
    }
    while (n >= static_cast<size_t>(kWordBytes)) {
      stagingWord = words.Get();
      memcpy(dst, &stagingWord, kWordBytes);
      numBytes -= kWordBytes;
      dst += kWordBytes;
      n -= kWordBytes;
    }
    while (n > 0) {
      *dst++ = GetByte();
      --n;
    }
  }

 private:
  // The next n (4 or 8) bytes in memory order in the low bytes, as n GetByte calls would read them.
  uint64_t GetWireWord(int n) {
    numBytes -= n;
    if (readOffset == kWordBytes) {
      stagingWord = words.Get();
      readOffset = n;
      return n == kWordBytes ? stagingWord : (stagingWord & 0xffffffffUL);
    }
    const int left = kWordBytes - readOffset;
    uint64_t low = stagingWord >> (8 * readOffset);
    if (left >= n) {
      readOffset += n;
      return n == kWordBytes ? low : (low & 0xffffffffUL);
    }
    stagingWord = words.Get();
    readOffset = n - left;
    uint64_t w = low | (stagingWord << (8 * left));
    return n == kWordBytes ? w : (w & 0xffffffffUL);
  }
  // Appends the n (4 or 8) low-order bytes of w, in memory order, as n AddByte calls would.
  void AddWireWord(uint64_t w, int n) {
    const int offset = numBytes & kWordMask;
    const uint64_t kept = offset == 0 ? 0 : (stagingWord & ((1UL << (8 * offset)) - 1));
    stagingWord = kept | (w << (8 * offset));
    numBytes += n;
    if (offset + n >= kWordBytes) {
      words.Add(stagingWord);
      stagingWord = offset == 0 ? 0 : (w >> (8 * (kWordBytes - offset)));
    }
  }
  unsigned char* StagingBytes() { return reinterpret_cast<unsigned char*>(&stagingWord); }
};
static_assert(sizeof(unsigned long) == sutl_NetorderByteField::kWordBytes, "8-byte words");
