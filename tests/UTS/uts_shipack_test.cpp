// The acknowledgement check against well-formed, malformed and out-of-order frames.
#include "uts_shipack.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

// Takes ints so that a case can list its bytes as plain numbers; each is narrowed to one byte, so
// 0xFA is stored as 250.
std::vector<unsigned char> Frame(std::initializer_list<int> bytes) {
  std::vector<unsigned char> frame;
  for (int b : bytes) frame.push_back(static_cast<unsigned char>(b));
  return frame;
}

// The zero-length case is wrong in both length and type (its type bytes read 20), so its verdict
// shows that the length is tested first.
TEST(ShipAck, ChecksLengthTypePassAndCountInTurn) {
  // Every case is checked as the acknowledgement of pass 3, which carried 250 records.
  struct Case {
    const char* what;
    std::vector<unsigned char> frame;
    suts_ShipAckVerdict verdict;
    // Expected output: 0 when length or type is refused, otherwise the pass number the frame
    // carries, even a wrong one.
    uint64_t ackedPass;
  } cases[] = {
      {"the documented example", Frame({0, 0, 0, 20, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0xFA}),
       kShipAckOk, 3},
      {"length 24 (the length prefix counted)",
       Frame({0, 0, 0, 24, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0xFA}), kShipAckBadLength, 0},
      {"a zero-length frame, then bytes",
       Frame({0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}), kShipAckBadLength, 0},
      {"a termination message's type",
       Frame({0, 0, 0, 20, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0xFA}), kShipAckBadType, 0},
      {"the type in the wrong byte order",
       Frame({0, 0, 0, 20, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0xFA}), kShipAckBadType, 0},
      {"the previous pass again", Frame({0, 0, 0, 20, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xFA}),
       kShipAckWrongPass, 2},
      {"the next pass first", Frame({0, 0, 0, 20, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0xFA}),
       kShipAckWrongPass, 4},
      {"the pass number's high word set",
       Frame({0, 0, 0, 20, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0xFA}), kShipAckWrongPass,
       (uint64_t{1} << 32) + 3},
      {"one record fewer", Frame({0, 0, 0, 20, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0xF9}),
       kShipAckWrongCount, 3},
      {"the count's high byte set",
       Frame({0, 0, 0, 20, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0x80, 0, 0, 0, 0, 0, 0, 0xFA}), kShipAckWrongCount, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The check gets a bare pointer, so a frame of the wrong size must end the test before the
    // call.
    ASSERT_EQ(c.frame.size(), kShipAckFrameBytes);
    // No case expects 99, so an output left unwritten fails even where 0 is expected.
    uint64_t acked = 99;
    EXPECT_EQ(suts_CheckShipAck(c.frame.data(), 3, 250, acked), c.verdict);
    EXPECT_EQ(acked, c.ackedPass);
    // Comparing the two conditions tests both directions: kShipAckOk has an empty text and every
    // refusal listed here a non-empty one.
    EXPECT_EQ(suts_ShipAckVerdictText(c.verdict)[0] == '\0', c.verdict == kShipAckOk);
  }
}

}  // namespace
