// The partition rule against known FNV-1a 64-bit values: the published test vectors and the key examples
// of docs/protocols.md, so that every program that partitions agrees with the document.
#include "uts_partition.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The tests run tables of inputs through the key hash, the partition choice, the lease field
// lookup and the stream description reader, and compare the results with fixed values. Keys are
// written as lists of byte values, because they hold NULs that a plain C string would end at, and
// they reach the hash as a pointer with an explicit size. For the two readers the output variable
// is filled beforehand, which shows that a refusal leaves it unchanged.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The pointer is valid only while the string lives and is not changed.
const unsigned char* Data(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(Partition, HashAndPartitionMatchKnownValues) {
  struct Case {
    const char* what;
    // The key in wire form: a string64 is a four-byte big-endian length that counts the NUL, then
    // the text and its NUL, so "abc" starts with 0, 0, 0, 4.
    std::string key;
    uint64_t hash;
    // The expected partitions equal the hash modulo the count: for 'a' the hash ends in hex c,
    // which is 12, giving 12 of 16 and 0 of 4.
    uint32_t partitionOf4;
    uint32_t partitionOf16;
  } cases[] = {
      {"no bytes: the offset basis", "", 0xcbf29ce484222325ULL, 1, 5},
      {"the single byte 'a' (published vector)", "a", 0xaf63dc4c8601ec8cULL, 0, 12},
      {"string64 \"\"", Bytes({0, 0, 0, 1, 0}), 0xe4b8e9d925290626ULL, 2, 6},
      {"string64 \"abc\"", Bytes({0, 0, 0, 4, 'a', 'b', 'c', 0}), 0xd2cdb08a1140d9f5ULL, 1, 5},
      {"string64 \"AAPL\"", Bytes({0, 0, 0, 5, 'A', 'A', 'P', 'L', 0}), 0x23a29fa73b7a6868ULL, 0, 8},
      {"string64 \"s1\"", Bytes({0, 0, 0, 3, 's', '1', 0}), 0x120370fad749c04cULL, 0, 12},
      {"int32 7", Bytes({0, 0, 0, 7}), 0x4d256f7f9dce0810ULL, 0, 0},
      {"int32 -2", Bytes({0xFF, 0xFF, 0xFF, 0xFE}), 0x994f75653e2a379eULL, 2, 14},
      {"int64 256", Bytes({0, 0, 0, 0, 0, 0, 1, 0}), 0xa8c492322817569cULL, 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(suts_PartitionHash(Data(c.key), c.key.size()), c.hash);
    EXPECT_EQ(suts_Partition(Data(c.key), c.key.size(), 4), c.partitionOf4);
    EXPECT_EQ(suts_Partition(Data(c.key), c.key.size(), 16), c.partitionOf16);
    EXPECT_EQ(suts_Partition(Data(c.key), c.key.size(), 1), 0u);
  }
}

TEST(Partition, EveryByteOfTheKeyCounts) {
  // A rule that skipped the length prefix or the NUL would put these pairs together.
  const std::string shortKey = Bytes({0, 0, 0, 2, 'x', 0});
  // These length bytes read as 258 although two bytes follow; the key is hashed as bytes and need
  // not be a well-formed field.
  const std::string otherLength = Bytes({0, 0, 1, 2, 'x', 0});
  const std::string noNul = Bytes({0, 0, 0, 2, 'x', 1});
  const uint64_t h = suts_PartitionHash(Data(shortKey), shortKey.size());
  EXPECT_NE(h, suts_PartitionHash(Data(otherLength), otherLength.size()));
  EXPECT_NE(h, suts_PartitionHash(Data(noNul), noNul.size()));
}

TEST(Partition, LeaseFieldsAreFoundByWholeName) {
  const std::string lease = "owner=stager-b\nquery=10.0.0.2:7001:7002\nfloor=41\nrenewed=9\n";
  struct Case {
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {kLeaseOwnerField, true, "stager-b"},
      {kLeaseQueryField, true, "10.0.0.2:7001:7002"},
      {kLeaseFloorField, true, "41"},
      {kLeaseRenewedField, true, "9"},
      {"quer", false, ""},
      {"floor=", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value = "untouched";
    EXPECT_EQ(suts_LeaseField(lease, c.name, value), c.found);
    EXPECT_EQ(value, c.found ? c.value : "untouched");
  }
  std::string value;
  EXPECT_TRUE(suts_LeaseField("query=h:1:2", kLeaseQueryField, value)) << "the last line needs no line end";
  EXPECT_EQ(value, "h:1:2");
}

TEST(Partition, StreamDescriptionRecordsTheCountAndRefusesAnythingElse) {
  uint32_t count = 0;
  ASSERT_TRUE(suts_StreamPartitions(suts_StreamDescription(4), count));
  EXPECT_EQ(count, 4u);
  ASSERT_TRUE(suts_StreamPartitions(suts_StreamDescription(kMaxPartitions), count));
  EXPECT_EQ(count, kMaxPartitions);
  // "04" is refused although 4 is a valid count, so a count has just one spelling. 99999999999
  // exceeds 32 bits and has to be refused, not wrapped.
  for (const char* text : {"", "partitions=", "partitions=0", "partitions=04", "partitions=4 ", "partitions=-4",
                           "partitions=4097", "partitions=99999999999", "Partitions=4", "some stream"}) {
    count = 77;
    EXPECT_FALSE(suts_StreamPartitions(text, count)) << text;
    EXPECT_EQ(count, 77u) << text;
  }
}

}  // namespace
