// Field translation: wire bytes to stored values for the four types, the inline/heap thresholds, exact
// consumption of a record, and the refusal of malformed and truncated fields.
#include "stg_translate.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire_bytes.h"

namespace {

// A spec whose arrays live in the test; only fieldTypes is used by the translation.
struct TestSpec {
  std::vector<int32_t> types;
  suts_tsspec spec{};
  // The body reads types, not t, because t has already been moved from. The spec points into this
  // object's own vector, so a TestSpec must outlive every call that uses its spec.
  explicit TestSpec(std::vector<int32_t> t) : types(std::move(t)) {
    spec.numFields = static_cast<int32_t>(types.size());
    spec.fieldTypes = types.data();
  }
};

// Fills the byte field with bytes and puts it in its read phase.
void Fill(sutl_NetorderByteField& field, const Bytes& bytes) {
  // The tests reuse one field for many cases, and a refused case can leave unread bytes behind, so
  // the old content is dropped before the new bytes go in.
  field.Reset();
  field.AddBytes(bytes.data(), bytes.size());
  field.Flush();
  field.StartRead();
}

// Returns a copy, so the bytes can still be compared after the field has been freed.
Bytes StoredBytes(const sutl_RawBytefield& f) { return Bytes(f.Data(), f.Data() + f.length); }

TEST(TranslateSpecField, NumbersBecomeHostOrder) {
  TestSpec spec({kTypeInt32, kTypeInt64, kTypeFloat64});
  sutl_NetorderByteField field;
  // The index picks both the field of the one shared spec and the expected member; the other
  // member stays 0 and is not looked at. Two worked values: 00 00 01 02 is 1 * 256 + 2 = 258, and
  // C0 04 followed by zeros has the sign set, exponent 0x400 - 1023 = 1 and fraction 1.25, which
  // gives -2.5.
  struct Case {
    int index;
    Bytes wire;
    int64_t asInteger;  // for int32 and int64
    double asDouble;    // for float64
  } cases[] = {
      {0, {0x00, 0x00, 0x01, 0x02}, 258, 0},
      {0, {0xFF, 0xFF, 0xFF, 0xFE}, -2, 0},
      {1, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}, 0x100000002LL, 0},
      {1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}, -3, 0},
      {2, {0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 1.0},
      {2, {0xC0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, -2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    Fill(field, c.wire);
    sutl_RawBytefield out{};
    ASSERT_EQ(suts_TranslateSpecFieldChecked(field, spec.spec, c.index, out), kFieldTranslated);
    EXPECT_EQ(field.numBytes, 0);
    if (spec.types[c.index] == kTypeInt32) {
      // The length is asserted, not just expected, because the memcpy below relies on that many
      // bytes being there.
      ASSERT_EQ(out.length, 4);
      int32_t v;
      memcpy(&v, out.Data(), 4);
      EXPECT_EQ(v, c.asInteger);
    } else if (spec.types[c.index] == kTypeInt64) {
      ASSERT_EQ(out.length, 8);
      int64_t v;
      memcpy(&v, out.Data(), 8);
      EXPECT_EQ(v, c.asInteger);
    } else {
      ASSERT_EQ(out.length, 8);
      double v;
      memcpy(&v, out.Data(), 8);
      // Exact comparison works here because 1.0 and -2.5 both have exact binary forms.
      EXPECT_EQ(v, c.asDouble);
    }
  }
}

TEST(TranslateSpecField, StringsAroundTheInlineAndStagingThresholds) {
  TestSpec spec({kTypeString64});
  sutl_NetorderByteField field;
  // Stored lengths (characters plus NUL): inline up to 12, heap above; staged locally below 1024.
  for (int length : {1, 6, 12, 13, 1023, 1024, 2000}) {
    SCOPED_TRACE(length);
    // The length counts the NUL, so the text is one character shorter; length 1 is the empty
    // string.
    std::string text(length - 1, 'a');
    // Cycling letters make a shifted or misplaced piece visible, which a run of one letter would
    // hide.
    for (int i = 0; i < length - 1; ++i) text[i] = static_cast<char>('a' + i % 26);
    Fill(field, WireString(text));
    sutl_RawBytefield out{};
    ASSERT_EQ(suts_TranslateSpecFieldChecked(field, spec.spec, 0, out), kFieldTranslated);
    EXPECT_EQ(field.numBytes, 0);
    ASSERT_EQ(out.length, length);
    // Checks both directions: at 12 the data must lie in the object's own storage, at 13 it must
    // not.
    EXPECT_EQ(out.Data() == out.storage, length <= sutl_RawBytefield::kInlineBytes);
    // This string ends at the first NUL, so a NUL stored too early would shorten it and fail the
    // comparison.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data())), text);
    EXPECT_EQ(out.Data()[length - 1], 0);
    out.Free();
  }
}

TEST(TranslateSpecField, RecordFieldsConsumeExactlyTheirBytes) {
  TestSpec spec({kTypeString64, kTypeInt32, kTypeFloat64, kTypeString64});
  Bytes first = Cat({WireString("key-one"), BE32(7), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, WireString("a long venue name")});
  Bytes second = Cat({WireString("k2"), BE32(-1), {0x40, 0, 0, 0, 0, 0, 0, 0}, WireString("")});
  sutl_NetorderByteField field;
  // Both records sit back to back in one buffer, so a field that takes a byte too many or too few
  // shifts everything after it.
  Fill(field, Cat({first, second}));
  std::vector<Bytes> stored;
  for (int record = 0; record < 2; ++record) {
    for (int i = 0; i < 4; ++i) {
      sutl_RawBytefield out{};
      ASSERT_EQ(suts_TranslateSpecFieldChecked(field, spec.spec, i, out), kFieldTranslated);
      stored.push_back(StoredBytes(out));
      out.Free();
    }
    // After the first record exactly the second must remain: 7 bytes for "k2" with its length and
    // NUL, 4 and 8 for the numbers, 5 for the empty string, 24 in all.
    EXPECT_EQ(field.numBytes, record == 0 ? static_cast<int32_t>(second.size()) : 0);
  }
  // The fields are stored at record * 4 + i, so 4 is the second record's key and 7 its empty last
  // string, which is stored as a lone NUL.
  EXPECT_EQ(stored[0], Bytes({'k', 'e', 'y', '-', 'o', 'n', 'e', 0}));
  EXPECT_EQ(stored[4], Bytes({'k', '2', 0}));
  EXPECT_EQ(stored[7], Bytes({0}));
}

struct RefusalCase {
  const char* label;
  int32_t type;
  Bytes wire;
  suts_FieldResult result;
  // A malformed string is consumed whole, so the 2 bytes of the next field remain. A negative or
  // too large length costs only its own 4 bytes: L = 5 before three bytes leaves 3. A number or
  // length that is itself cut short consumes nothing.
  int32_t bytesLeft;  // numBytes after the call
};

TEST(TranslateSpecField, RefusesMalformedAndTruncatedFieldsWithoutReadingPastTheEnd) {
  const Bytes after = {0xAB, 0xCD};  // bytes of the next field, which a malformed string must not touch
  // 2000 is above the 1024 staging limit, so these two strings exercise the heap-staged path.
  Bytes longNoNul(2000, 'x');
  Bytes longEarlyNul(2000, 'x');
  // The last byte is a proper NUL, so only a search of the whole string can find the early one at
  // index 10.
  longEarlyNul[10] = 0;
  longEarlyNul[1999] = 0;
  const std::vector<RefusalCase> cases = {
      {"L = 0", kTypeString64, Cat({BE32(0), after}), kFieldMalformedString, 2},
      {"no NUL", kTypeString64, Cat({BE32(3), {'a', 'b', 'c'}, after}), kFieldMalformedString, 2},
      {"NUL before the last byte", kTypeString64, Cat({BE32(4), {'a', 0, 'c', 0}, after}), kFieldMalformedString, 2},
      {"NUL only first", kTypeString64, Cat({BE32(2), {0, 'c'}, after}), kFieldMalformedString, 2},
      {"heap-staged, no NUL", kTypeString64, Cat({BE32(2000), longNoNul, after}), kFieldMalformedString, 2},
      {"heap-staged, early NUL", kTypeString64, Cat({BE32(2000), longEarlyNul, after}), kFieldMalformedString, 2},
      {"negative L", kTypeString64, Cat({BE32(-5), {'a', 'b', 0}}), kFieldNegativeLength, 3},
      {"L above what remains", kTypeString64, Cat({BE32(5), {'a', 'b', 0}}), kFieldPastEnd, 3},
      {"huge L", kTypeString64, Cat({BE32(0x7FFFFFFF), {'a', 0}}), kFieldPastEnd, 2},
      {"three bytes of a length", kTypeString64, {0, 0, 1}, kFieldPastEnd, 3},
      {"no bytes at all", kTypeString64, {}, kFieldPastEnd, 0},
      {"int32 with three bytes", kTypeInt32, {1, 2, 3}, kFieldPastEnd, 3},
      {"int64 with seven bytes", kTypeInt64, {1, 2, 3, 4, 5, 6, 7}, kFieldPastEnd, 7},
      {"float64 with four bytes", kTypeFloat64, {0x3F, 0xF0, 0, 0}, kFieldPastEnd, 4},
  };
  sutl_NetorderByteField field;
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    TestSpec spec({c.type});
    Fill(field, c.wire);
    sutl_RawBytefield out{};
    out.length = 99;  // the refusal must leave it empty
    EXPECT_EQ(suts_TranslateSpecFieldChecked(field, spec.spec, 0, out), c.result);
    // Length 0 cannot be mistaken for an empty string, whose stored length is 1.
    EXPECT_EQ(out.length, 0);
    EXPECT_EQ(field.numBytes, c.bytesLeft);
    if (c.result == kFieldMalformedString) {
      // GetByte takes a byte from the field, so it has to come after the check of numBytes.
      EXPECT_EQ(field.GetByte(), 0xAB);  // reading goes on at the next field
    }
  }
}

TEST(TranslateSpecField, PlainFormReturnsEmptyForARefusedField) {
  TestSpec spec({kTypeString64});
  sutl_NetorderByteField field;
  Fill(field, WireString("fine"));
  sutl_RawBytefield ok = suts_TranslateSpecField(field, spec.spec, 0);
  // Four characters and the NUL; at 5 bytes the value is inline, so there is no heap memory to
  // free.
  EXPECT_EQ(ok.length, 5);
  Fill(field, Cat({BE32(3), {'a', 'b', 'c'}}));
  EXPECT_EQ(suts_TranslateSpecField(field, spec.spec, 0).length, 0);
}

// EXPECT_EXIT runs the call in a child process, so the SIGINT ends that child and not the test
// program. GoogleTest runs suites named DeathTest before the others.
TEST(TranslateSpecFieldDeathTest, UnknownTypeCodeIsAnInternalError) {
  TestSpec spec({5});
  sutl_NetorderByteField field;
  // Four bytes are present, so the call cannot stop early for want of input.
  Fill(field, {0, 0, 0, 1});
  // The expected message is a regular expression, which is why its parentheses are escaped.
  EXPECT_EXIT(suts_TranslateSpecField(field, spec.spec, 0), ::testing::KilledBySignal(SIGINT),
              "Internal Error \\(Assert Failure\\): ERROR, bad specfield\n");
}

}  // namespace
