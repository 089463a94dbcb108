// The peer tools' wire library against the stager's byte layouts: frames, field wire forms, records,
// ship messages, query requests and replies, the CSV and its numbers, buffered frame reading, and the
// wait that sees stop signals and deadlines.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer_bytes.h"
#include "peer_csv.h"
#include "peer_fields.h"
#include "peer_frame.h"
#include "peer_number.h"
#include "peer_query.h"
#include "peer_record.h"
#include "peer_ship.h"
#include "peer_signals.h"
#include "tools_fixture.h"
#include "uts_wire.h"

namespace {

// The copy owns its bytes, so two results can be compared with EXPECT_EQ after the buffer they
// came from has gone.
Bytes Content(const PeerBuffer& buffer) { return Bytes(buffer.Data(), buffer.Data() + buffer.Size()); }

// A failed conversion is recorded without ending the test, so the caller still gets whatever the
// buffer holds, and its own comparison then fails as well.
Bytes Wire(int32_t type, const std::string& text) {
  PeerBuffer out;
  std::string error;
  EXPECT_TRUE(PeerAppendWireFromText(out, type, text, error)) << error;
  return Content(out);
}

// Besides decoding the field, this checks that the reader stopped exactly at the end of the bytes.
// A field that consumed too few would shift each field read after it in a record.
std::string FieldText(int32_t type, const Bytes& wire) {
  PeerReader in(wire.data(), wire.size());
  std::string csv;
  std::string error;
  EXPECT_TRUE(PeerReadWireField(in, type, &csv, error)) << error;
  EXPECT_TRUE(in.AtEnd());
  return csv;
}

// The spec of the key group example: key int32, values int64 and string64.
constexpr const char* kGroupSpec = "g\nint32 id\nint64 qty\nstring64 tag\n";

// The key group for key 7 with one record at time 100 holding 5 and the string x.
Bytes KeyGroupFor7() {
  // In order: the key in 4 bytes, the record count in 8, then the record: its time in 8 bytes
  // (0x64 is 100), the int64 value 5, and the string as a 4-byte length and its text. The length
  // is 2 because it counts x (0x78) and the closing NUL.
  return MakeBytes(
      {0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2, 0x78, 0});
}

bool DecodeShip(const suts_tsspec& spec, const Bytes& payload, std::string& csv, PeerShipMessage& message,
                std::string& error) {
  return PeerDecodeShipMessage(payload.data(), payload.size(), spec, &csv, message, error);
}

TEST(PeerFrameTest, FramesCarryABigEndianLengthAndAZeroFrameIsTheMarker) {
  // An empty payload still makes a frame: the four length bytes, all zero, with nothing after
  // them.
  EXPECT_EQ(Framed({}), MakeBytes({0, 0, 0, 0}));
  Bytes big(5000, 0xAB);
  Bytes framed = Framed(big);
  ASSERT_EQ(framed.size(), 5004u);
  // The length counts the payload without its own four bytes: 0x13 * 256 + 0x88 = 4864 + 136 =
  // 5000, while the whole frame is 5004 bytes.
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), MakeBytes({0, 0, 0x13, 0x88}));
  EXPECT_EQ(Bytes(framed.begin() + 4, framed.end()), big);
}

TEST(PeerFieldTest, WireFormsMatchTheStagersByteLayouts) {
  // A string's length includes its NUL, so "abc" has length 4 and the empty string has length 1,
  // not 0. Integers are big-endian two's complement, as in 258 = 1 * 256 + 2, and a float64 is its
  // IEEE 754 bits, high byte first.
  struct Case {
    int32_t type;
    std::string text;
    Bytes wire;
  } cases[] = {
      {kTypeString64, "abc", MakeBytes({0, 0, 0, 4, 0x61, 0x62, 0x63, 0})},
      {kTypeString64, "", MakeBytes({0, 0, 0, 1, 0})},
      {kTypeInt32, "-2", MakeBytes({0xFF, 0xFF, 0xFF, 0xFE})},
      {kTypeInt32, "258", MakeBytes({0, 0, 1, 2})},
      {kTypeInt64, "256", MakeBytes({0, 0, 0, 0, 0, 0, 1, 0})},
      {kTypeFloat64, "1", MakeBytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
  };
  // Each case runs both ways, so its text must be in the exact form the decoder writes; an input
  // such as "1.0" for the float64 would encode to the same bytes but could not be expected to come
  // back unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(Wire(c.type, c.text), c.wire) << c.text;
    EXPECT_EQ(FieldText(c.type, c.wire), c.text) << c.text;
  }
}

TEST(PeerFieldTest, Float64TextReadsBackToTheSameDouble) {
  // The values cover rounding (0.1, 1/3), both ends of the exponent range, the smallest subnormal
  // double (5e-324), negative zero and infinity.
  const double values[] = {0.1, 1.0 / 3, -2.5e-300, 1e300, 123456789.125, 5e-324, -0.0, INFINITY};
  for (double value : values) {
    std::string text;
    PeerAppendFloat64(text, value);
    double back = 0;
    ASSERT_TRUE(PeerParseFloat64(text.data(), text.size(), back)) << text;
    // Comparing the bytes catches a lost sign on zero, which == would miss because -0.0 == 0.0.
    EXPECT_EQ(memcmp(&back, &value, sizeof value), 0) << text;
  }
  std::string text;
  PeerAppendFloat64(text, 0.1);
  // Reading back exactly is not enough: 0.10000000000000001 gives the same double, but the text
  // has to be the short form.
  EXPECT_EQ(text, "0.1");
}

TEST(PeerFieldTest, RefusesTextThatIsNotItsType) {
  // The integer limits are passed by exactly one: 2147483648 is 2^31 and 9223372036854775808 is
  // 2^63. 1e999 is well formed but too large for a double. The string with a NUL inside needs the
  // explicit length 3, since a string built from the bare literal would end after the a.
  struct Case {
    int32_t type;
    std::string text;
  } cases[] = {
      {kTypeInt32, "2147483648"}, {kTypeInt32, "12x"},
      {kTypeInt32, ""},           {kTypeInt64, "9223372036854775808"},
      {kTypeInt64, "1.5"},        {kTypeFloat64, "1e999"},
      {kTypeFloat64, "one"},      {kTypeString64, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    PeerBuffer out;
    std::string error;
    EXPECT_FALSE(PeerAppendWireFromText(out, c.type, c.text, error)) << c.text;
    // A refused value must leave nothing behind, not even a length prefix, or the caller's buffer
    // would hold half a field.
    EXPECT_EQ(out.Size(), 0u) << c.text;
    EXPECT_FALSE(error.empty());
  }
  int32_t value = 0;
  // Blanks around a number are accepted, unlike the trailing x refused above; the length 4 covers
  // the space, both digits and the tab.
  EXPECT_TRUE(PeerParseInt32(" 42\t", 4, value));
  EXPECT_EQ(value, 42);
}

TEST(PeerFieldTest, RefusesMalformedWireStrings) {
  const Bytes cases[] = {
      MakeBytes({0, 0, 0, 0}),                    // length 0: not even the NUL
      MakeBytes({0xFF, 0xFF, 0xFF, 0xFF}),        // negative length
      MakeBytes({0, 0, 0, 3, 0x61, 0x62, 0x63}),  // no NUL at the end
      MakeBytes({0, 0, 0, 3, 0x61, 0, 0}),        // NUL before the end
      MakeBytes({0, 0, 0, 9, 0x61, 0}),           // runs past the end
  };
  for (const Bytes& wire : cases) {
    PeerReader in(wire.data(), wire.size());
    std::string error;
    // With no CSV output wanted the string is still checked in full, so a caller that just
    // validates or skips a field gets the same refusals.
    EXPECT_FALSE(PeerReadWireField(in, kTypeString64, nullptr, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(PeerRecordTest, CsvRecordsRoundTripThroughTheirWireForm) {
  LoadedSpec loaded(kMixedSpec);
  ASSERT_TRUE(loaded.Loaded());
  // The lines are already in the form the decoder writes, with quotes just where a comma or quote
  // needs them, because the test compares text with text. They include the lowest int64, the
  // highest int32 and time, and an empty string.
  const std::string lines[] = {"7,100,5,x,1.5", "-8,0,-9223372036854775808,\"a,\"\"b\"\"\",0.1",
                               "2147483647,9223372036854775807,1,,-1e-300"};
  PeerBuffer frame;
  std::vector<std::string> fields;
  std::string expected;
  for (const std::string& line : lines) {
    size_t count = 0;
    ASSERT_EQ(PeerCsvSplit(line.data(), line.size(), fields, count), kPeerCsvOk);
    std::string error;
    // All three records go into the same buffer one after another with no separator, so decoding
    // relies on each field's own length to find where the next record starts.
    ASSERT_TRUE(PeerAppendRecordFromCsv(frame, loaded.Spec(), fields, count, error)) << error;
    expected += line + "\n";
  }
  std::string csv;
  long count = 0;
  std::string error;
  ASSERT_TRUE(PeerDecodeFrameRecords(frame.Data(), frame.Size(), loaded.Spec(), &csv, count, error)) << error;
  EXPECT_EQ(count, 3);
  EXPECT_EQ(csv, expected);
}

TEST(PeerRecordTest, RefusesBadRecordsWithoutLeavingBytes) {
  LoadedSpec loaded(kMixedSpec);
  ASSERT_TRUE(loaded.Loaded());
  struct Case {
    std::string line;
    std::string reason;
  } cases[] = {
      {"7,100,5,x", "expected 5 fields"},
      {"7,-1,5,x,1", "time"},
      {"7,100,5,x,cheap", "field price (float64)"},
      {"seven,100,5,x,1", "key field id (int32)"},
  };
  for (const Case& c : cases) {
    PeerBuffer frame;
    std::vector<std::string> fields;
    size_t count = 0;
    // The split result is not checked because every case is well-formed CSV; the refusal has to
    // come from turning the fields into a record.
    PeerCsvSplit(c.line.data(), c.line.size(), fields, count);
    std::string error;
    EXPECT_FALSE(PeerAppendRecordFromCsv(frame, loaded.Spec(), fields, count, error)) << c.line;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The bad price is the last field, so by then the key, time and earlier values have been found
    // good; none of their bytes may remain in the frame.
    EXPECT_EQ(frame.Size(), 0u);
  }
  // A frame that ends inside a record is refused and leaves the output alone.
  Bytes cut = MakeBytes({0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1});
  // The cut frame holds a whole key (7) and a whole time (1) but no values. The text set here
  // beforehand shows whether a failed decode touches the caller's output.
  std::string csv = "kept\n";
  long count = 0;
  std::string error;
  EXPECT_FALSE(PeerDecodeFrameRecords(cut.data(), cut.size(), loaded.Spec(), &csv, count, error));
  EXPECT_EQ(csv, "kept\n");
  EXPECT_EQ(count, 0);
}

TEST(PeerCsvTest, SplitsAndQuotesFields) {
  std::vector<std::string> fields;
  size_t count = 0;
  const std::string line = "a,\"b,c\",\"say \"\"hi\"\"\",,\"\"";
  ASSERT_EQ(PeerCsvSplit(line.data(), line.size(), fields, count), kPeerCsvOk);
  ASSERT_EQ(count, 5u);
  EXPECT_EQ(fields[0], "a");
  EXPECT_EQ(fields[1], "b,c");
  EXPECT_EQ(fields[2], "say \"hi\"");
  EXPECT_EQ(fields[3], "");
  EXPECT_EQ(fields[4], "");
  // The comma belongs to the quoted field, so the input ends with the quote still open. In the
  // next call the quote does close, but the b after it is neither a comma nor the end.
  EXPECT_EQ(PeerCsvSplit("\"open,", 6, fields, count), kPeerCsvOpenQuote);
  EXPECT_EQ(PeerCsvSplit("\"a\"b,c", 6, fields, count), kPeerCsvBadQuote);

  std::string out;
  // The fields are appended with no separator; the test adds the bar itself to make each field's
  // end visible. The newline stays as it is inside quotes rather than being escaped.
  for (const char* field : {"plain", "com,ma", "quo\"te", "line\nbreak"}) {
    PeerCsvAppendField(out, field, strlen(field));
    out.push_back('|');
  }
  EXPECT_EQ(out, "plain|\"com,ma\"|\"quo\"\"te\"|\"line\nbreak\"|");
}

TEST(PeerShipTest, EmptyKeysAndTerminationMessagesAreTheirFixedFrames) {
  LoadedSpec loaded(kGroupSpec);
  ASSERT_TRUE(loaded.Loaded());
  const Bytes keys = MakeBytes({0, 0, 0, 1});
  const Bytes termination = MakeBytes({0, 0, 0, 3});
  EXPECT_EQ(Framed(keys), MakeBytes({0, 0, 0, 4, 0, 0, 0, 1}));
  EXPECT_EQ(Framed(termination), MakeBytes({0, 0, 0, 4, 0, 0, 0, 3}));
  std::string csv;
  PeerShipMessage message;
  std::string error;
  ASSERT_TRUE(DecodeShip(loaded.Spec(), keys, csv, message, error)) << error;
  EXPECT_EQ(message.type, kShipKeysMessage);
  EXPECT_EQ(message.keys, 0);
  ASSERT_TRUE(DecodeShip(loaded.Spec(), termination, csv, message, error)) << error;
  EXPECT_EQ(message.type, kShipTerminationMessage);
  // Two int32 keys, 7 and 9, follow the message type. They are counted but add no CSV, because a
  // keys message carries no records.
  ASSERT_TRUE(DecodeShip(loaded.Spec(), Cat({keys, MakeBytes({0, 0, 0, 7, 0, 0, 0, 9})}), csv, message, error));
  EXPECT_EQ(message.keys, 2);
  EXPECT_EQ(csv, "");
}

TEST(PeerShipTest, KeyGroupForKey7DecodesToItsRecord) {
  LoadedSpec loaded(kGroupSpec);
  ASSERT_TRUE(loaded.Loaded());
  // Key 7 with its record, then key 9 known but without new records (the key and eight zero bytes).
  const Bytes payload = Cat({MakeBytes({0, 0, 0, 2}), KeyGroupFor7(), MakeBytes({0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0})});
  std::string csv;
  PeerShipMessage message;
  std::string error;
  ASSERT_TRUE(DecodeShip(loaded.Spec(), payload, csv, message, error)) << error;
  EXPECT_EQ(message.type, kShipRecordsMessage);
  // Key 9 counts as a key group although its record count is zero, so there are two groups but one
  // record and one CSV line.
  EXPECT_EQ(message.keyGroups, 2);
  EXPECT_EQ(message.records, 1);
  EXPECT_EQ(csv, "7,100,5,x\n");
}

// Builds a records message of groups for key 1, each with the given record times (values 0 and "").
Bytes RecordsMessage(const std::vector<std::vector<uint64_t>>& groups) {
  PeerBuffer out;
  out.AppendBE32(kShipRecordsMessage);
  for (const std::vector<uint64_t>& times : groups) {
    out.AppendBE32(1);
    out.AppendBE64(times.size());
    for (uint64_t time : times) {
      out.AppendBE64(time);
      out.AppendBE64(0);
      // This is the empty string on the wire: length 1, then the NUL. The size is given as 5
      // because the literal itself contains NULs.
      out.AppendBytes("\0\0\0\1\0", 5);
    }
  }
  return Content(out);
}

TEST(PeerShipTest, RecordsInAscendingTimeAreAcceptedEqualTimesIncluded) {
  LoadedSpec loaded(kGroupSpec);
  ASSERT_TRUE(loaded.Loaded());
  std::string csv;
  PeerShipMessage message;
  std::string error;
  // Time order holds within one group: 20 may repeat, and the second group may start at 5 although
  // the first ended at 30.
  EXPECT_TRUE(DecodeShip(loaded.Spec(), RecordsMessage({{10, 20, 20, 30}, {5}}), csv, message, error)) << error;
  EXPECT_EQ(csv, "1,10,0,\n1,20,0,\n1,20,0,\n1,30,0,\n1,5,0,\n");
  // One hundred groups is the largest message accepted; the refusal test below sends 101.
  EXPECT_TRUE(
      DecodeShip(loaded.Spec(), RecordsMessage(std::vector<std::vector<uint64_t>>(100, {1})), csv, message, error));
}

TEST(PeerShipTest, RefusesWhatTheShipLinkDoesNotAllow) {
  LoadedSpec loaded(kGroupSpec);
  ASSERT_TRUE(loaded.Loaded());
  Bytes overlong = KeyGroupFor7();
  // Bytes 0 to 3 are the key and 4 to 11 the big-endian record count, so index 11 is the count's
  // lowest byte.
  overlong[11] = 2;  // two records announced, one present
  // The reasons number keys, groups and records from 1, while offsets count from the start of the
  // payload, type included: the cut key in the keys message starts at offset 4. In the message
  // with times 1, 2 and 30, 10, the fault is therefore record 2 of group 2.
  struct Case {
    Bytes payload;
    std::string reason;
  } cases[] = {
      {MakeBytes({}), "holds no message type"},
      {MakeBytes({0, 0}), "holds no message type"},
      {MakeBytes({0, 0, 0, 4}), "unknown message type 4"},
      {MakeBytes({0, 0, 0, 3, 0}), "termination message with a body of 1 bytes"},
      {MakeBytes({0, 0, 0, 1, 0, 0, 7}), "key 1: int32 at offset 4 runs past the end"},
      {Cat({MakeBytes({0, 0, 0, 2}), overlong}), "key group 1 (key 7, 2 records), record 2"},
      {Cat({MakeBytes({0, 0, 0, 2}), MakeBytes({0, 0, 0, 7, 0, 0, 0})}), "record count runs past the end"},
      {RecordsMessage({{1, 2}, {30, 10}}), "key group 2 (key 1): record 2 at time 10 follows time 30"},
      {RecordsMessage(std::vector<std::vector<uint64_t>>(101, {1})), "more than 100 key groups"},
  };
  for (const Case& c : cases) {
    std::string csv = "kept\n";
    PeerShipMessage message;
    std::string error;
    EXPECT_FALSE(DecodeShip(loaded.Spec(), c.payload, csv, message, error)) << c.reason;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Some cases fail after good records, such as the three before time 10, and even those may not
    // reach the output.
    EXPECT_EQ(csv, "kept\n");
  }
}

TEST(PeerQueryTest, RequestForInt32Key7Over0To1000IsItsFixedFrame) {
  LoadedSpec loaded(kGroupSpec);
  ASSERT_TRUE(loaded.Loaded());
  PeerBuffer payload;
  std::string error;
  ASSERT_TRUE(PeerAppendQueryRequest(payload, loaded.Spec(), "7", 0, 1000, error)) << error;
  // The frame length 0x18 is 24: four bytes holding 1, eight for each of the two times (1000 is
  // 0x03E8) and four for the int32 key.
  EXPECT_EQ(Framed(Content(payload)),
            MakeBytes({0, 0, 0, 0x18, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 7}));
}

TEST(PeerQueryTest, StringKeyTravelsWithoutItsNulAndComesBackWithIt) {
  LoadedSpec loaded("s\nstring64 name\nint32 n\n");
  ASSERT_TRUE(loaded.Loaded());
  PeerBuffer payload;
  std::string error;
  ASSERT_TRUE(PeerAppendQueryRequest(payload, loaded.Spec(), "abc", 5, 6, error)) << error;
  const Bytes request = Content(payload);
  // 27 bytes are the 20-byte header, a 4-byte key length and the three letters. The length here is
  // 3, where a string in a record would have 4 for the same text.
  ASSERT_EQ(request.size(), 27u);
  EXPECT_EQ(Bytes(request.begin() + kQueryRequestHeaderBytes, request.end()),
            MakeBytes({0, 0, 0, 3, 0x61, 0x62, 0x63}));

  const Bytes record = MakeBytes({0, 0, 0, 4, 0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFE});
  const Bytes reply = Cat({record, record});
  std::string csv;
  long count = 0;
  ASSERT_TRUE(PeerDecodeQueryReply(reply.data(), reply.size(), loaded.Spec(), &csv, count, error)) << error;
  EXPECT_EQ(count, 2);
  EXPECT_EQ(csv, "abc,5,-2\nabc,5,-2\n");
  // An empty reply is a success with no records, even through a null pointer.
  EXPECT_TRUE(PeerDecodeQueryReply(nullptr, 0, loaded.Spec(), &csv, count, error));
  // One byte short cuts the last int32 of the second record, so the error names record 2 although
  // the first is whole.
  EXPECT_FALSE(PeerDecodeQueryReply(reply.data(), reply.size() - 1, loaded.Spec(), &csv, count, error));
  EXPECT_NE(error.find("record 2"), std::string::npos) << error;
}

// The test writes raw bytes to ends[0] and the reader under test takes them from ends[1], all in
// one thread. What a test writes before it reads must therefore fit in the socket's buffer, or the
// write would block.
class PeerFrameReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    LoopbackListener::SetReceiveTimeout(ends[1]);
  }
  void TearDown() override {
    if (ends[0] >= 0) close(ends[0]);
    close(ends[1]);
  }
  void Write(const Bytes& bytes) { ASSERT_EQ(write(ends[0], bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  void CloseWriter() {
    close(ends[0]);
    // The -1 tells TearDown that this end is closed; closing the number twice could hit another
    // descriptor that had since been given it.
    ends[0] = -1;
  }
  int ends[2] = {-1, -1};
};

TEST_F(PeerFrameReaderTest, ReadsFramesWhateverPiecesTheyArriveIn) {
  // A reader that takes at most 3 bytes a call sees lengths and contents in pieces.
  PeerFrameReader reader(ends[1], 3);
  // The frames take 9, 4 and 104 bytes. At 3 bytes a call, the first length needs two reads, and
  // the second brings the first content bytes with it.
  Write(Cat({Framed(MakeBytes({1, 2, 3, 4, 5})), Framed({}), Framed(Bytes(100, 9))}));
  CloseWriter();
  const unsigned char* payload = nullptr;
  uint32_t len = 0;
  std::string error;
  ASSERT_EQ(reader.Next(payload, len, error), 1) << error;
  EXPECT_EQ(Bytes(payload, payload + len), MakeBytes({1, 2, 3, 4, 5}));
  ASSERT_EQ(reader.Next(payload, len, error), 1) << error;
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(reader.Next(payload, len, error), 1) << error;
  EXPECT_EQ(Bytes(payload, payload + len), Bytes(100, 9));
  // A close between frames is a normal end and gives 0; a close within a frame gives -1, as the
  // next test checks.
  EXPECT_EQ(reader.Next(payload, len, error), 0);
}

TEST_F(PeerFrameReaderTest, ACloseInsideAFrameIsAnError) {
  // The third length has its top bit set, 2147483648 bytes, and must be refused for its size, not
  // reported as a frame cut short by the close.
  struct Case {
    Bytes sent;
    std::string reason;
  } cases[] = {
      {MakeBytes({0, 0}), "inside a frame length (2 of 4 bytes)"},
      {MakeBytes({0, 0, 0, 9, 1, 2}), "inside a frame (2 of 9 bytes)"},
      {MakeBytes({0x80, 0, 0, 0}), "longer than any the stager sends"},
  };
  // Each case closes its writer, so it needs a new socket pair. The fixture's own TearDown closes
  // the last one.
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    PeerFrameReader reader(ends[1], 4096);
    Write(c.sent);
    CloseWriter();
    const unsigned char* payload = nullptr;
    uint32_t len = 0;
    std::string error;
    EXPECT_EQ(reader.Next(payload, len, error), -1);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// A stop signal that lands before a wait begins, while no call is blocked, is still seen by the wait:
// the read of a connection that never delivers ends, and so does every later wait. (Each test runs
// in a process of its own, so the blocked signals stay with this one.)
TEST_F(PeerFrameReaderTest, AStopSignalThatLandedBetweenCallsEndsTheNextWait) {
  // The signals object must exist before the raise: it blocks SIGTERM, whose default action would
  // otherwise end the process.
  PeerSignals signals("test", PeerStopMode::kFinishFirst);
  ASSERT_EQ(raise(SIGTERM), 0);  // blocked: it waits on the signal descriptor
  PeerFrameReader reader(ends[1], 4096, &signals);
  const unsigned char* payload = nullptr;
  uint32_t len = 0;
  std::string error;
  EXPECT_EQ(reader.Next(payload, len, error), kPeerFrameStopped);
  EXPECT_TRUE(signals.Stopped());
  // No descriptor is watched here, so the wait can end just by a stop or by the deadline a minute
  // away. The stop must be remembered after the read above has already reported it.
  EXPECT_EQ(PeerWait(&signals, -1, 0, PeerDeadline::AfterMillis(60 * 1000)), PeerWaitEnd::kStopped);
}

TEST_F(PeerFrameReaderTest, ADeadlineEndsAReadThatGetsNothing) {
  // The writer stays open in this test; closing it would end the read with the error for a close
  // inside a frame length instead of a time-out.
  PeerFrameReader reader(ends[1], 4096);
  Write(MakeBytes({0, 0}));  // half a length: the frame never completes
  const unsigned char* payload = nullptr;
  uint32_t len = 0;
  std::string error;
  const PeerDeadline deadline = PeerDeadline::AfterMillis(50);
  EXPECT_EQ(reader.Next(payload, len, error, deadline), kPeerFrameTimedOut);
  EXPECT_TRUE(deadline.Passed());
  EXPECT_EQ(deadline.LengthText(), "0.05 s");
}

}  // namespace
