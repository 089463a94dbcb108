// Tests of the ship message field encoder (stored form to wire form, byte for byte) and of the ship
// queue's time order under the list merge sort.
#include "uts_shipfield.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "utl_tcpframe.h"

namespace {

std::vector<uint8_t> Drain(sutl_NetorderByteField& field) {
  field.Flush();
  field.StartRead();
  std::vector<uint8_t> bytes;
  while (field.numBytes > 0) bytes.push_back(field.GetByte());
  return bytes;
}

sutl_RawBytefield Stored(const void* bytes, size_t n) {
  sutl_RawBytefield f;
  f.Allocate(static_cast<int32_t>(n));
  memcpy(f.Data(), bytes, n);
  return f;
}

sutl_RawBytefield StoredString(const std::string& s) { return Stored(s.c_str(), s.size() + 1); }

template <class T>
sutl_RawBytefield StoredNumber(T v) {
  return Stored(&v, sizeof v);
}

struct EncoderCase {
  const char* name;
  int32_t type;
  sutl_RawBytefield stored;
  std::vector<uint8_t> wire;
};

TEST(ShipFieldEncoder, EncodesEachTypeToItsWireForm) {
  const std::string longText = "a string above twelve bytes";
  std::vector<uint8_t> longWire = {0, 0, 0, static_cast<uint8_t>(longText.size() + 1)};
  longWire.insert(longWire.end(), longText.begin(), longText.end());
  longWire.push_back(0);
  const EncoderCase cases[] = {
      {"string abc", kTypeString64, StoredString("abc"), {0x00, 0x00, 0x00, 0x04, 0x61, 0x62, 0x63, 0x00}},
      {"empty string", kTypeString64, StoredString(""), {0x00, 0x00, 0x00, 0x01, 0x00}},
      {"heap string", kTypeString64, StoredString(longText), longWire},
      {"int32 -2", kTypeInt32, StoredNumber<int32_t>(-2), {0xFF, 0xFF, 0xFF, 0xFE}},
      {"int64 5", kTypeInt64, StoredNumber<int64_t>(5), {0, 0, 0, 0, 0, 0, 0, 0x05}},
      {"float64 1.0", kTypeFloat64, StoredNumber<double>(1.0), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"unknown type code", 9, StoredNumber<int32_t>(7), {}},
  };
  for (const EncoderCase& c : cases) {
    int32_t types[] = {c.type};
    suts_tsspec spec{};
    spec.numFields = 1;
    spec.fieldTypes = types;
    sutl_NetorderByteField out;
    int position = 0;
    sutl_RawBytefield stored = c.stored;
    suts_ShpThrdAddBfToShpField(out, stored, spec, 0, position);
    EXPECT_EQ(Drain(out), c.wire) << c.name;
    EXPECT_EQ(position, c.type == 9 ? 0 : stored.length) << c.name;
    // A query reply's frame buffer gets the same bytes.
    sutl_FrameBuffer frame;
    position = 0;
    suts_ShpThrdAddBfToShpField(frame, stored, spec, 0, position);
    EXPECT_EQ(std::vector<uint8_t>(frame.Content(), frame.Content() + frame.ContentBytes()), c.wire) << c.name;
    EXPECT_EQ(position, c.type == 9 ? 0 : stored.length) << c.name;
    stored.Free();
  }
}

TEST(ShipFieldEncoder, EncodesAWholeValueWithOnePositionVariable) {
  // Key int32, then the value fields int64, string64, int32, float64 stored back to back.
  int32_t types[] = {kTypeInt32, kTypeInt64, kTypeString64, kTypeInt32, kTypeFloat64};
  suts_tsspec spec{};
  spec.numFields = 5;
  spec.fieldTypes = types;
  std::vector<uint8_t> stored(8 + 3 + 4 + 8);
  const int64_t n = 0x0102030405060708;
  const int32_t m = -2;
  const double d = 1.0;
  memcpy(&stored[0], &n, 8);
  memcpy(&stored[8], "xy", 3);
  memcpy(&stored[11], &m, 4);
  memcpy(&stored[15], &d, 8);
  sutl_RawBytefield value = Stored(stored.data(), stored.size());

  sutl_NetorderByteField out;
  int position = 0;
  for (int i = 1; i < spec.numFields; ++i) suts_ShpThrdAddBfToShpField(out, value, spec, i, position);
  const std::vector<uint8_t> expected = {1, 2,    3,    4,    5,    6,    7,    8, 0, 0, 0, 3, 'x', 'y',
                                         0, 0xFF, 0xFF, 0xFF, 0xFE, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Drain(out), expected);
  EXPECT_EQ(position, value.length);
  value.Free();
}

// Builds a ship queue of nodes with the given times (id = index) and sorts it as the shipper does.
std::vector<std::pair<long, int>> SortedQueue(const std::vector<long>& times) {
  sutl_list_base queue;
  for (size_t i = 0; i < times.size(); ++i) {
    suts_StgShipQEntry e{};
    e.entry.time = times[i];
    e.entry.ref = reinterpret_cast<void*>(i + 1);
    queue.RawAppend(&suts_StgShipQNodes::NewNode(e)->link);
  }
  suts_StgShipQComp comp;
  sutl_list_base_iter first = queue.First();
  sutl_list_base_iter last = queue.Last();
  queue.Sort(first, last, &comp);
  std::vector<std::pair<long, int>> out;
  while (!queue.IsEmpty()) {
    sutl_list_link* link = queue.RawRemove(queue.First());
    const suts_StgShipQEntry& e = suts_StgShipQNodes::ValueOf(sutl_list_base_iter{link});
    out.emplace_back(e.entry.time, static_cast<int>(reinterpret_cast<uintptr_t>(e.entry.ref)));
    suts_StgShipQNodes::FreeNode(link);
  }
  return out;
}

TEST(ShipQueueOrder, SortsByUnsignedTimeAndReversesEqualTimes) {
  using Out = std::vector<std::pair<long, int>>;
  EXPECT_EQ(SortedQueue({30, 10, 20}), (Out{{10, 2}, {20, 3}, {30, 1}}));
  // Equal times leave in the reverse of their queue order; the shipper collects newest first.
  EXPECT_EQ(SortedQueue({5, 5}), (Out{{5, 2}, {5, 1}}));
  EXPECT_EQ(SortedQueue({7, 3, 7, 7}), (Out{{3, 2}, {7, 4}, {7, 3}, {7, 1}}));
  // Times compare unsigned: a negative time orders after every non-negative one.
  EXPECT_EQ(SortedQueue({-1, 0}), (Out{{0, 2}, {-1, 1}}));
}

}  // namespace
