// Tests of the byte strings: inline versus heap raw byte fields and their order, and the byte
// field's word packing, flushing, reading, big-endian numbers and bulk copies.
#include "utl_bytefield.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

sutl_RawBytefield Raw(const std::string& bytes) {
  sutl_RawBytefield f;
  f.Allocate(static_cast<int32_t>(bytes.size()));
  memcpy(f.Data(), bytes.data(), bytes.size());
  return f;
}

TEST(RawBytefield, TwelveBytesStayInlineThirteenGoToTheHeap) {
  sutl_RawBytefield inlineField = Raw("abcdefghijkl");
  EXPECT_EQ(inlineField.Data(), inlineField.storage);
  sutl_RawBytefield heapField = Raw("abcdefghijklm");
  EXPECT_EQ(heapField.Data(), heapField.HeapBytes());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(heapField.Data()), 13), "abcdefghijklm");
  sutl_RawBytefield copy = heapField;  // the handle moves; the bytes stay where they are
  EXPECT_EQ(copy.Data(), heapField.Data());
  copy.Free();
  EXPECT_EQ(copy.length, 0);
  inlineField.Free();
  EXPECT_EQ(inlineField.length, 0);
}

TEST(RawBytefield, ComparatorOrdersByLengthThenUnsignedBytes) {
  struct Case {
    std::string a;
    std::string b;
    int sign;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"z", "aa", -1},  // shorter first, whatever the bytes
      {"abc", "abd", -1},
      {"abc", "abc", 0},
      {"\x7f", "\x80", -1},                   // bytes compare unsigned
      {"abcdefghijkl", "abcdefghijkla", -1},  // inline versus heap: by length alone
      {"abcdefghijklz", "abcdefghijkly", 1},  // two heap fields: by their bytes
      {"abcdefghijklm", "abcdefghijklm", 0},
  };
  sutl_RawBytefieldComparator compare;
  for (const Case& c : cases) {
    sutl_RawBytefield a = Raw(c.a);
    sutl_RawBytefield b = Raw(c.b);
    long forward = compare(a, b);
    long backward = compare(b, a);
    EXPECT_EQ((forward > 0) - (forward < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ((backward > 0) - (backward < 0), -c.sign) << c.b << " vs " << c.a;
    a.Free();
    b.Free();
  }
}

// Inline keys are compared a word at a time: the order must be memcmp's at every length and wherever
// the first difference falls, whatever the storage holds beyond the length.
TEST(RawBytefield, InlineComparisonAgreesWithBytewiseOrder) {
  sutl_RawBytefieldComparator compare;
  unsigned seed = 12345;
  auto next = [&seed]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int length = 1; length <= sutl_RawBytefield::kInlineBytes; ++length) {
    for (int trial = 0; trial < 2000; ++trial) {
      sutl_RawBytefield a, b;
      for (int i = 0; i < sutl_RawBytefield::kInlineBytes; ++i) {
        a.storage[i] = static_cast<unsigned char>(next());
        b.storage[i] = static_cast<unsigned char>(next());
      }
      a.length = b.length = length;
      int same = static_cast<int>(next() % (length + 1));  // a shared prefix of 0 .. length bytes
      memcpy(b.storage, a.storage, static_cast<size_t>(same));
      int expected = memcmp(a.storage, b.storage, static_cast<size_t>(length));
      long got = compare(a, b);
      ASSERT_EQ((got > 0) - (got < 0), (expected > 0) - (expected < 0)) << "length " << length;
    }
  }
}

TEST(NetorderByteField, WordsAreAppendedPerEightBytesAndByFlush) {
  struct Case {
    int bytes;
    long wordsBeforeFlush;
    long wordsAfterFlush;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{7, 0, 1}, Case{8, 1, 1}, Case{9, 1, 2}, Case{16, 2, 2}}) {
    sutl_NetorderByteField f;
    for (int i = 0; i < c.bytes; ++i) f.AddByte(static_cast<unsigned char>(i));
    EXPECT_EQ(f.numBytes, c.bytes);
    EXPECT_EQ(f.words.numEntries, c.wordsBeforeFlush) << c.bytes << " bytes";
    f.Flush();
    EXPECT_EQ(f.words.numEntries, c.wordsAfterFlush) << c.bytes << " bytes";
    EXPECT_EQ(f.numBytes, c.bytes);
  }
}

TEST(NetorderByteField, BytesComeBackInOrderAndLeaveTheFieldEmpty) {
  sutl_NetorderByteField f;
  for (int i = 1; i <= 20; ++i) f.AddByte(static_cast<unsigned char>(i));
  f.Flush();
  f.StartRead();
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(f.GetByte(), i);
  EXPECT_EQ(f.numBytes, 0);
  EXPECT_EQ(f.words.numEntries, 0);
}

TEST(NetorderByteField, StreamBytesAreLaidOutInMemoryOrder) {
  sutl_NetorderByteField f;
  for (int i = 1; i <= 8; ++i) f.AddByte(static_cast<unsigned char>(i));
  unsigned long word = f.words.Get();
  EXPECT_EQ(memcmp(&word, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
}

TEST(NetorderByteField, NumbersAreWrittenMostSignificantByteFirst) {
  sutl_NetorderByteField f;
  f.AddBE32(0x01020304u);
  f.AddBE64(0x1112131415161718ull);
  f.AddBE32(0xfffffffeu);
  f.Flush();
  f.StartRead();
  for (unsigned char expected : {0x01, 0x02, 0x03, 0x04}) EXPECT_EQ(f.GetByte(), expected);
  EXPECT_EQ(f.GetBE64(), 0x1112131415161718ull);
  EXPECT_EQ(f.GetBE32(), 0xfffffffeu);
  EXPECT_EQ(f.numBytes, 0);
}

// Numbers are written and read a word at a time: at every offset within a word the bytes and the
// values must be those of byte-by-byte calls.
TEST(NetorderByteField, NumbersAtEveryWordOffsetMatchByteByByteCalls) {
  const unsigned char big[12] = {0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  for (int offset = 0; offset < 8; ++offset) {
    sutl_NetorderByteField f;
    for (int i = 0; i < offset; ++i) f.AddByte(0xa0);
    f.AddBE32(0x01020304u);
    f.AddBE64(0x1112131415161718ull);
    f.AddByte(0xee);
    f.Flush();
    ASSERT_EQ(f.numBytes, offset + 13);
    f.StartRead();
    for (int i = 0; i < offset; ++i) f.GetByte();
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 12; ++i) bytes.push_back(f.GetByte());
    EXPECT_EQ(bytes, std::vector<unsigned char>(big, big + 12)) << "offset " << offset;
    EXPECT_EQ(f.GetByte(), 0xee);

    sutl_NetorderByteField g;
    for (int i = 0; i < offset; ++i) g.AddByte(0xa0);
    for (unsigned char b : big) g.AddByte(b);
    g.AddByte(0xee);
    g.Flush();
    g.StartRead();
    for (int i = 0; i < offset; ++i) g.GetByte();
    EXPECT_EQ(g.GetBE32(), 0x01020304u) << "offset " << offset;
    EXPECT_EQ(g.GetBE64(), 0x1112131415161718ull) << "offset " << offset;
    EXPECT_EQ(g.GetByte(), 0xee);
    EXPECT_EQ(g.numBytes, 0);
  }
}

// Bulk copies must leave the field exactly as byte-by-byte calls would, at every alignment.
TEST(NetorderByteField, BulkCopiesEqualByteByByteCalls) {
  std::vector<unsigned char> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  for (size_t lead = 0; lead <= 9; ++lead) {
    for (size_t n : {0, 1, 7, 8, 9, 16, 17, 63, 90}) {
      sutl_NetorderByteField bulk;
      sutl_NetorderByteField single;
      for (size_t i = 0; i < lead; ++i) {
        bulk.AddByte(data[i]);
        single.AddByte(data[i]);
      }
      bulk.AddBytes(data.data() + lead, n);
      for (size_t i = 0; i < n; ++i) single.AddByte(data[lead + i]);
      ASSERT_EQ(bulk.numBytes, single.numBytes);
      ASSERT_EQ(bulk.words.numEntries, single.words.numEntries);
      bulk.Flush();
      single.Flush();
      bulk.StartRead();
      // Read back in the same split: lead single bytes, then one bulk read.
      std::vector<unsigned char> got(lead + n);
      for (size_t i = 0; i < lead; ++i) got[i] = bulk.GetByte();
      bulk.GetBytes(got.data() + lead, n);
      ASSERT_EQ(std::vector<unsigned char>(data.begin(), data.begin() + lead + n), got)
          << "lead " << lead << " n " << n;
      EXPECT_EQ(bulk.numBytes, 0);
      EXPECT_EQ(bulk.words.numEntries, 0);
    }
  }
}

TEST(NetorderByteField, ResetDiscardsUnreadWordsAndTheFieldIsReusable) {
  sutl_NetorderByteField f;
  for (int i = 0; i < 300; ++i) f.AddByte(0xaa);
  f.Flush();
  f.StartRead();
  f.GetByte();
  f.Reset();
  EXPECT_EQ(f.numBytes, 0);
  EXPECT_EQ(f.words.numEntries, 0);
  EXPECT_NE(f.words.spareBlock, nullptr);
  f.AddBytes("xyz", 3);
  f.Flush();
  f.StartRead();
  EXPECT_EQ(f.GetByte(), 'x');
  EXPECT_EQ(f.GetByte(), 'y');
  EXPECT_EQ(f.GetByte(), 'z');
}

}  // namespace
