// Tests of the organizer's key lookup against the key index behind it (and a map of the expected
// nodes): keys inline and on the heap, bytes beyond the length, growth, absent keys, and keys the
// table learns from the key index.
#include "uts_stgkeylookup.h"

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A key of the given bytes; for an inline key the storage beyond the bytes is filled with garbage.
sutl_RawBytefield Field(const std::string& bytes, unsigned char garbage) {
  sutl_RawBytefield key;
  key.Allocate(static_cast<int32_t>(bytes.size()));
  if (key.length <= sutl_RawBytefield::kInlineBytes) memset(key.storage, garbage, sizeof key.storage);
  memcpy(key.Data(), bytes.data(), bytes.size());
  return key;
}

// What fills the inline storage beyond a key's bytes: a filed key, a key asked of Find, a key asked of
// the table alone. They differ, so that a hash that read them would miss.
constexpr unsigned char kFiledGarbage = 0xa5;
constexpr unsigned char kFindGarbage = 0x5a;
constexpr unsigned char kTableGarbage = 0x3c;

// A key index whose nodes own their key bytes (no bucket sets), and a lookup in front of it.
class KeyTable {
 public:
  ~KeyTable() {
    for (suts_StgKeyNode* node = index.First(); node != nullptr; node = index.Next(node)) node->key.Free();
  }

  // How a filed key reaches the lookup: told as the organizer tells it, or left for the lookup to find
  // in the index (a key loaded from an earlier key file).
  enum Filing { kRemembered, kIndexOnly };

  // Files bytes (not yet filed) in the index and returns its node.
  suts_StgKeyNode* File(const std::string& bytes, Filing filing) {
    sutl_RawBytefield key = Field(bytes, kFiledGarbage);
    index.Insert(key, nullptr);
    suts_StgKeyNode* node = index.Find(key);
    if (filing == kRemembered) lookup.Remember(node);
    return node;
  }

  // The lookup's answer for bytes.
  suts_StgKeyNode* Find(const std::string& bytes) {
    sutl_RawBytefield key = Field(bytes, kFindGarbage);
    suts_StgKeyNode* node = lookup.Find(index, key);
    key.Free();
    return node;
  }

  // The table's answer for bytes, without the key index.
  suts_StgKeyNode* FindRemembered(const std::string& bytes) {
    sutl_RawBytefield key = Field(bytes, kTableGarbage);
    suts_StgKeyNode* node = lookup.FindRemembered(key);
    key.Free();
    return node;
  }

  suts_StgKeyIndex index;
  suts_StgKeyLookup lookup;
};

std::string Bytes(const sutl_RawBytefield& key) {
  return std::string(reinterpret_cast<const char*>(key.Data()), static_cast<size_t>(key.length));
}

// length bytes of a pattern that differs from length to length, its last byte replaced by last.
std::string Pattern(size_t length, unsigned char last) {
  std::string bytes;
  for (size_t i = 0; i < length; ++i) bytes += static_cast<char>('a' + (i * 7 + length) % 26);
  if (length > 0) bytes.back() = static_cast<char>(last);
  return bytes;
}

const size_t kLengths[] = {0, 1, 7, 8, 9, 12, 13, 21, 40};          // inline up to 12, heap above
const unsigned char kFiledLast[] = {0x00, 0x01, 0x7f, 0xfe, 0xff};  // last bytes of filed keys
const unsigned char kAbsentLast[] = {0x02, 0x80, 0xfd};             // last bytes never filed

// Keys of every length, some differing only in their last byte, are each found by hash alone (asked
// with other garbage beyond the length than they were filed with); their neighbours (another last
// byte, one byte more or less) are found exactly when the map holds them.
TEST(StgKeyLookupTest, FindsEveryLengthByItsExactBytes) {
  KeyTable t;
  std::map<std::string, suts_StgKeyNode*> filed;
  for (size_t length : kLengths) {
    for (unsigned char last : kFiledLast) {
      const std::string bytes = Pattern(length, last);
      if (filed.count(bytes) == 0) filed[bytes] = t.File(bytes, KeyTable::kRemembered);
    }
  }
  t.lookup.CheckInvariants(t.index);
  EXPECT_EQ(t.lookup.Size(), filed.size());

  std::vector<std::string> asked;
  for (const auto& entry : filed) {
    const std::string& bytes = entry.first;
    asked.push_back(bytes);
    asked.push_back(bytes + std::string(1, '\0'));
    if (!bytes.empty()) asked.push_back(bytes.substr(0, bytes.size() - 1));
  }
  for (size_t length : kLengths) {
    for (unsigned char last : kAbsentLast) asked.push_back(Pattern(length, last));
  }
  for (const std::string& bytes : asked) {
    SCOPED_TRACE("length " + std::to_string(bytes.size()) + ", last byte " +
                 std::to_string(bytes.empty() ? -1 : static_cast<unsigned char>(bytes.back())));
    const auto it = filed.find(bytes);
    suts_StgKeyNode* expected = it == filed.end() ? nullptr : it->second;
    EXPECT_EQ(t.FindRemembered(bytes), expected);
    EXPECT_EQ(t.Find(bytes), expected);
    if (expected != nullptr) {
      EXPECT_EQ(Bytes(expected->key), bytes);
    }
  }
  EXPECT_EQ(t.lookup.Size(), filed.size());
  t.lookup.CheckInvariants(t.index);
}

// The hash reads a key's length bytes and its length, nothing else: the inline storage beyond the
// length never changes it, and keys that differ only by trailing zero bytes (equal once the last word
// is zero-padded) hash apart.
TEST(StgKeyLookupTest, HashDependsOnTheLengthBytesAlone) {
  for (const uint64_t seed : {uint64_t{0}, uint64_t{0x5eed5eed5eed5eed}}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int32_t length = 0; length <= sutl_RawBytefield::kInlineBytes; ++length) {
      SCOPED_TRACE("length " + std::to_string(length));
      const std::string bytes = Pattern(static_cast<size_t>(length), 'z');
      sutl_RawBytefield zeros = Field(bytes, 0x00);
      sutl_RawBytefield ones = Field(bytes, 0xff);
      EXPECT_EQ(suts_StgKeyLookup::Hash(zeros, seed), suts_StgKeyLookup::Hash(ones, seed));
    }
    const struct Case {
      const char* label;
      std::string a;
      std::string b;
    } cases[] = {
        {"empty and one zero byte", "", std::string(1, '\0')},
        {"a short key and its zero-padded word", "abc", std::string("abc\0", 4)},
        {"a full word and one zero more", std::string(8, '\0'), std::string(9, '\0')},
        {"inline and heap zeros", std::string(12, '\0'), std::string(13, '\0')},
        {"last byte of a word", "abcdefgh", "abcdefgi"},
        {"first byte of a heap key's last word", std::string(16, 'q') + "rqqq", std::string(16, 'q') + "sqqq"},
        {"last byte of a heap key's last word", std::string(20, 'q') + "r", std::string(20, 'q') + "s"},
        {"last byte of a heap key of whole words", std::string(39, 'q') + "r", std::string(39, 'q') + "s"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      sutl_RawBytefield a = Field(c.a, 0x00);
      sutl_RawBytefield b = Field(c.b, 0x00);
      EXPECT_NE(suts_StgKeyLookup::Hash(a, seed), suts_StgKeyLookup::Hash(b, seed));
      EXPECT_NE(suts_StgKeyLookup::Hash(a, seed), suts_StgKeyLookup::Hash(a, seed + 1)) << "the seed plays no part";
      a.Free();
      b.Free();
    }
  }
}

// A key the index holds but the lookup was never told of (loaded from an earlier key file) is found
// through the index, remembered, and found by hash from then on; remembering it again changes nothing,
// and a key in neither is not found and leaves the table as it was.
TEST(StgKeyLookupTest, KeyOnlyInTheIndexIsFoundThroughItThenByHash) {
  const struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"inline", "old"},
      {"heap", "a key loaded from the old key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KeyTable t;
    t.File("told", KeyTable::kRemembered);
    suts_StgKeyNode* node = t.File(c.bytes, KeyTable::kIndexOnly);
    EXPECT_EQ(t.FindRemembered(c.bytes), nullptr);
    EXPECT_EQ(t.lookup.Size(), 1u);
    EXPECT_EQ(t.Find(c.bytes), node);
    EXPECT_EQ(t.FindRemembered(c.bytes), node);
    EXPECT_EQ(t.lookup.Size(), 2u);
    EXPECT_EQ(t.Find(c.bytes), node);
    t.lookup.Remember(node);
    EXPECT_EQ(t.lookup.Size(), 2u);
    EXPECT_EQ(t.Find("never filed"), nullptr);
    EXPECT_EQ(t.lookup.Size(), 2u);
    t.lookup.CheckInvariants(t.index);
  }
}

// Many keys, a third of them only in the index, double the table several times, while filing and
// while finding; every key stays found by hash and every absent key stays absent.
TEST(StgKeyLookupTest, GrowsByDoublingAndKeepsEveryKey) {
  constexpr long kKeys = 100000;
  KeyTable t;
  std::map<std::string, suts_StgKeyNode*> filed;
  size_t capacity = t.lookup.Capacity();
  int doublings = 0;
  auto checkGrowth = [&] {
    if (t.lookup.Capacity() == capacity) return;
    EXPECT_EQ(t.lookup.Capacity(), 2 * capacity);
    capacity = t.lookup.Capacity();
    ++doublings;
    t.lookup.CheckInvariants(t.index);
  };
  auto keyBytes = [](long i) { return std::string(static_cast<size_t>(i % 17), 'k') + std::to_string(i); };
  for (long i = 0; i < kKeys; ++i) {
    const std::string bytes = keyBytes(i);
    filed[bytes] = t.File(bytes, i % 3 == 0 ? KeyTable::kIndexOnly : KeyTable::kRemembered);
    checkGrowth();
  }
  for (const auto& [bytes, node] : filed) {
    ASSERT_EQ(t.Find(bytes), node) << bytes;
    checkGrowth();
  }
  EXPECT_GE(doublings, 3);
  EXPECT_EQ(t.lookup.Size(), filed.size());
  t.lookup.CheckInvariants(t.index);
  for (const auto& [bytes, node] : filed) ASSERT_EQ(t.FindRemembered(bytes), node) << bytes;
  for (long i = kKeys; i < kKeys + 1000; ++i) ASSERT_EQ(t.Find(keyBytes(i)), nullptr) << keyBytes(i);
  EXPECT_EQ(t.lookup.Size(), filed.size());
}

}  // namespace
