// Test support: a recursive-descent JSON reader (RFC 8259: objects, arrays, strings with every escape,
// numbers, true, false, null), strict enough to refuse what a dashboard import would refuse.
#include "json_value.h"

#include <stdlib.h>

namespace {

// Objects and arrays nested deeper than this are refused rather than read recursively.
constexpr int kMaxDepth = 64;

// All methods share one cursor, `at`: each starts reading there and, on success, leaves it just
// past what it consumed. A false return goes straight up through the callers to Document, which
// turns it into a failed JsonParse. Nothing resets the cursor or the recorded fault, so a Reader
// serves for one document.
class Reader {
 public:
  explicit Reader(const std::string& document) : text(document) {}

  JsonParse Document() {
    JsonParse result{true, JsonValue{}, 0, ""};
    SkipSpace();
    // The root is read at depth 0, and only entering an object or array adds one.
    if (!Value(result.value, 0)) return Failure();
    SkipSpace();
    // One value must use up the text: for "1 2" the number ends at offset 1, the space is skipped,
    // and the fault is reported at offset 2.
    if (at != text.size()) {
      Fail("the end of the text after the value");
      return Failure();
    }
    return result;
  }

 private:
  // The partly built tree is dropped, so a failed parse carries a null value.
  JsonParse Failure() const { return {false, JsonValue{}, failedAt, expected}; }

  // Returns false in every case, so a caller can record a fault and leave in one statement. The
  // offset is the cursor as it stands, which is why several callers move it back first. An empty
  // `expected` means no fault yet, so `what` must not be empty.
  bool Fail(const char* what) {
    if (expected.empty()) {
      failedAt = at;
      expected = what;
    }
    return false;
  }

  void SkipSpace() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }

  bool Literal(const char* word) {
    const std::string w(word);
    // A text that ends early, such as "nul", simply compares unequal, and the cursor stays at the
    // word's start for the fault's offset.
    if (text.compare(at, w.size(), w) != 0) return Fail("a value");
    at += w.size();
    return true;
  }

  bool Boolean(JsonValue& out) {
    out.kind = JsonValue::Kind::kBool;
    out.boolean = text[at] == 't';
    return Literal(out.boolean ? "true" : "false");
  }

  bool Value(JsonValue& out, int depth) {
    if (at >= text.size()) return Fail("a value");
    switch (text[at]) {
      // Brackets nested 64 deep are still read, since the outermost has depth 1; the 65th is
      // refused.
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"': out.kind = JsonValue::Kind::kString; return String(out.text);
      case 't':
      case 'f': return Boolean(out);
      case 'n': out.kind = JsonValue::Kind::kNull; return Literal("null");
      default: return Number(out);
    }
  }

  bool Digits() {
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > start;
  }

  bool Number(JsonValue& out) {
    const size_t start = at;
    if (at < text.size() && text[at] == '-') ++at;
    // A leading zero stands alone: in "01" the number ends after the 0, and the caller then
    // refuses the 1.
    if (at < text.size() && text[at] == '0') {
      ++at;
    } else if (!Digits()) {
      // Value sends every unrecognized character here, so the fault belongs at the start of the
      // supposed number, also for a lone minus sign.
      at = start;
      return Fail("a value");
    }
    if (at < text.size() && text[at] == '.') {
      ++at;
      if (!Digits()) return Fail("a digit after the decimal point");
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
      ++at;
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
      if (!Digits()) return Fail("a digit in the exponent");
    }
    out.kind = JsonValue::Kind::kNumber;
    // The copy holds just the characters checked above, so strtod never sees the other forms it
    // accepts, such as "inf" or hexadecimal.
    out.number = strtod(text.substr(start, at - start).c_str(), nullptr);
    return true;
  }

  bool Hex4(unsigned& code) {
    if (text.size() - at < 4) return Fail("four hexadecimal digits");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[at++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        // The cursor is already past the bad character; stepping back makes the offset point at
        // it.
        --at;
        return Fail("four hexadecimal digits");
      }
    }
    return true;
  }

  // Encodes one code point in one to four bytes: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
  // String combines or refuses surrogates beforehand, so none arrive here.
  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Requires: text[at] is the opening quote.
  bool String(std::string& out) {
    ++at;
    out.clear();
    while (at < text.size()) {
      const char c = text[at++];
      if (c == '"') return true;
      // Where char is signed, bytes from 0x80 up are negative; without the cast, UTF-8 text would
      // be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        --at;
        return Fail("an escaped control character");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash that ends the text leaves the loop and is reported as a missing closing quote.
      if (at >= text.size()) break;
      const char e = text[at++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(code)) return false;
          if (code >= 0xDC00 && code < 0xE000) return Fail("the high half of a surrogate pair first");
          if (code >= 0xD800 && code < 0xDC00) {
            unsigned low = 0;
            if (text.compare(at, 2, "\\u") != 0) return Fail("the low half of a surrogate pair");
            at += 2;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low >= 0xE000) return Fail("the low half of a surrogate pair");
            // Each half carries ten bits: for D83D DE00, 0x3D shifted left by ten is 0xF400, and
            // adding 0x200 and 0x10000 gives 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, code);
          break;
        }
        default: --at; return Fail("an escape: one of \" \\ / b f n r t u");
      }
    }
    return Fail("the closing quote of the string");
  }

  // Requires: text[at] is '['.
  bool Array(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return Fail("less nesting");
    out.kind = JsonValue::Kind::kArray;
    ++at;
    SkipSpace();
    if (at < text.size() && text[at] == ']') {
      ++at;
      return true;
    }
    for (;;) {
      out.items.emplace_back();
      // The element is parsed in place; nested values grow only their own containers, so the
      // reference to the last item holds. After a comma a value is required, so "[1,]" fails at
      // offset 3.
      if (!Value(out.items.back(), depth)) return false;
      SkipSpace();
      if (at < text.size() && text[at] == ',') {
        ++at;
        SkipSpace();
        continue;
      }
      if (at < text.size() && text[at] == ']') {
        ++at;
        return true;
      }
      return Fail("a comma or the end of the array");
    }
  }

  // Requires: text[at] is '{'.
  bool Object(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return Fail("less nesting");
    out.kind = JsonValue::Kind::kObject;
    ++at;
    SkipSpace();
    if (at < text.size() && text[at] == '}') {
      ++at;
      return true;
    }
    for (;;) {
      if (at >= text.size() || text[at] != '"') return Fail("a member name in quotes");
      const size_t nameAt = at;
      std::string name;
      if (!String(name)) return false;
      if (out.members.count(name) != 0) {
        // Points the fault at the repeated name's opening quote rather than past its end.
        at = nameAt;
        return Fail("a member name not used before in the object");
      }
      SkipSpace();
      if (at >= text.size() || text[at] != ':') return Fail("a colon after the member name");
      ++at;
      SkipSpace();
      if (!Value(out.members[name], depth)) return false;
      SkipSpace();
      if (at < text.size() && text[at] == ',') {
        ++at;
        SkipSpace();
        continue;
      }
      if (at < text.size() && text[at] == '}') {
        ++at;
        return true;
      }
      return Fail("a comma or the end of the object");
    }
  }

  const std::string& text;
  size_t at = 0;
  size_t failedAt = 0;
  std::string expected;  // the first fault's expectation; later ones only unwind
};

}  // namespace

// The pointer leads into this object's own map, so it must not be used after this value is
// destroyed.
const JsonValue* JsonValue::Member(const std::string& name) const {
  if (kind != Kind::kObject) return nullptr;
  const auto found = members.find(name);
  return found == members.end() ? nullptr : &found->second;
}

// A caller that must tell an empty string from a missing or differently typed member needs Member
// instead.
std::string JsonValue::StringMember(const std::string& name) const {
  const JsonValue* member = Member(name);
  return member != nullptr && member->kind == Kind::kString ? member->text : "";
}

JsonParse ParseJson(const std::string& text) { return Reader(text).Document(); }
