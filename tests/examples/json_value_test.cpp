// The JSON reader of the dashboard checks: what it reads back from valid documents, and that it
// refuses, at the right offset, what is not JSON.
#include "json_value.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonValue, ReadsEveryKindOfValue) {
  const JsonParse parse = ParseJson(
      " {\"a\": [1, -2.5e2, 0], \"s\": \"q\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\", \"t\": true,"
      " \"f\": false, \"n\": null, \"o\": {}, \"e\": []} ");
  ASSERT_TRUE(parse.ok) << parse.errorOffset << ": " << parse.error;
  const JsonValue& v = parse.value;
  ASSERT_EQ(v.kind, JsonValue::Kind::kObject);
  const JsonValue* a = v.Member("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 3u);
  EXPECT_EQ(a->items[0].number, 1);
  EXPECT_EQ(a->items[1].number, -250);
  EXPECT_EQ(v.StringMember("s"), "q\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(v.Member("t")->boolean);
  EXPECT_EQ(v.Member("f")->kind, JsonValue::Kind::kBool);
  EXPECT_FALSE(v.Member("f")->boolean);
  EXPECT_EQ(v.Member("n")->kind, JsonValue::Kind::kNull);
  EXPECT_EQ(v.Member("o")->kind, JsonValue::Kind::kObject);
  EXPECT_EQ(v.Member("e")->kind, JsonValue::Kind::kArray);
  EXPECT_EQ(v.Member("missing"), nullptr);
  EXPECT_EQ(v.StringMember("t"), "");  // not a string
}

struct BrokenCase {
  const char* text;
  size_t offset;  // where the reader stops
};

const BrokenCase kBroken[] = {
    {"", 0},
    {"{\"a\": 1,}", 8},           // a trailing comma
    {"[1 2]", 3},                 // a missing comma
    {"{\"a\": 1, \"a\": 2}", 9},  // a repeated name
    {"{a: 1}", 1},                // an unquoted name
    {"\"tab\there\"", 4},         // a raw control character in a string
    {"\"\\x\"", 2},               // an unknown escape
    {"\"\\u12g4\"", 5},           // a bad hexadecimal digit
    {"\"\\ud83d\"", 7},           // half a surrogate pair
    {"\"\\ude00\\ud83d\"", 7},    // its halves the wrong way round
    {"01", 1},                    // a leading zero
    {"1.", 2},                    // no digit after the point
    {"tru", 0},                   // a cut literal
    {"{} {}", 3},                 // two values
    {"[\"open", 6},               // an unclosed string
};

TEST(JsonValue, RefusesWhatIsNotJsonWhereItStops) {
  for (const BrokenCase& c : kBroken) {
    const JsonParse parse = ParseJson(c.text);
    EXPECT_FALSE(parse.ok) << c.text;
    EXPECT_EQ(parse.errorOffset, c.offset) << c.text << ": " << parse.error;
    EXPECT_FALSE(parse.error.empty()) << c.text;
  }
}

TEST(JsonValue, RefusesNestingPastItsLimit) {
  EXPECT_TRUE(ParseJson(std::string(60, '[') + std::string(60, ']')).ok);
  EXPECT_FALSE(ParseJson(std::string(100000, '[') + std::string(100000, ']')).ok);
}

}  // namespace
