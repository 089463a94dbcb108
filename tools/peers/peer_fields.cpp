// Field wire forms for the peer tools, checked in both directions.
#include "peer_fields.h"

#include <string.h>

#include "peer_csv.h"
#include "peer_number.h"
#include "uts_tsspec.h"

namespace {

// How much of a refused text an error message quotes.
constexpr size_t kQuotedTextMax = 40;

// A text of 41 bytes is cut to its first 40, with the dots inside the quotes to show that more
// followed.
std::string Quoted(const std::string& text) {
  if (text.size() <= kQuotedTextMax) return "\"" + text + "\"";
  return "\"" + text.substr(0, kQuotedTextMax) + "...\"";
}

// Returns false in every case, so a caller can set the error and fail in one statement.
bool NotA(int32_t type, const std::string& text, std::string& error) {
  error = Quoted(text) + " is not " + (type == kTypeInt32 ? "an " : "a ") + PeerTypeName(type);
  return false;
}

// Appends a number field; strings are the callers' own.
bool AppendNumber(PeerBuffer& out, int32_t type, const std::string& text, std::string& error) {
  // Each case parses into a local first and appends only after success, so a refused text leaves
  // out as it was.
  switch (type) {
    case kTypeInt32: {
      int32_t value = 0;
      if (!PeerParseInt32(text.data(), text.size(), value)) return NotA(type, text, error);
      out.AppendBE32(static_cast<uint32_t>(value));
      return true;
    }
    case kTypeInt64: {
      int64_t value = 0;
      if (!PeerParseInt64(text.data(), text.size(), value)) return NotA(type, text, error);
      out.AppendBE64(static_cast<uint64_t>(value));
      return true;
    }
    case kTypeFloat64: {
      double value = 0;
      if (!PeerParseFloat64(text.data(), text.size(), value)) return NotA(type, text, error);
      uint64_t bits = 0;
      // Copies the bit pattern, not the numeric value: 1.0 becomes 0x3FF0000000000000 and is then
      // sent big-endian like an int64.
      memcpy(&bits, &value, sizeof bits);
      out.AppendBE64(bits);
      return true;
    }
    default: error = "field type code " + std::to_string(type) + " is unknown"; return false;
  }
}

// A string's characters as the stager keeps them: no NUL inside, and room for the NUL in a signed
// 32-bit length.
bool CheckStringText(const std::string& text, std::string& error) {
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a search for a NUL, not a copy
  if (memchr(text.data(), '\0', text.size()) != nullptr) {
    error = "a string64 cannot hold a NUL byte";
    return false;
  }
  // The limit is one below INT32_MAX because PeerAppendWireFromText declares size + 1, which must
  // still fit a signed 32-bit length.
  if (text.size() >= static_cast<size_t>(INT32_MAX)) {
    error = "string of " + std::to_string(text.size()) + " bytes is too long";
    return false;
  }
  return true;
}

// Passes on a number field read as its big-endian bits: its CSV text to csv and its value to value,
// each unless null.
void PassOnNumber(int32_t type, uint64_t bits, std::string* csv, PeerWireValue* value) {
  if (type == kTypeFloat64) {
    double real = 0;
    memcpy(&real, &bits, sizeof real);
    if (csv != nullptr) PeerAppendFloat64(*csv, real);
    if (value != nullptr) value->real = real;
    return;
  }
  // An int32 arrives as 32 bits: its sign is bit 31.
  const int64_t integer =
      type == kTypeInt32 ? static_cast<int32_t>(static_cast<uint32_t>(bits)) : static_cast<int64_t>(bits);
  if (csv != nullptr) PeerAppendInt64(*csv, integer);
  if (value != nullptr) value->integer = integer;
}

}  // namespace

// An unknown code gives a text and not null, so callers can put the result straight into a
// std::string message.
const char* PeerTypeName(int32_t type) {
  switch (type) {
    case kTypeString64: return "string64";
    case kTypeInt32: return "int32";
    case kTypeInt64: return "int64";
    case kTypeFloat64: return "float64";
    default: return "unknown type";
  }
}

// The text is checked before the first append, so a failure has nothing to undo. "ab" becomes
// seven bytes: the length 3, the two characters and the NUL. An empty string becomes five bytes,
// with length 1.
bool PeerAppendWireFromText(PeerBuffer& out, int32_t type, const std::string& text, std::string& error) {
  if (type != kTypeString64) return AppendNumber(out, type, text, error);
  if (!CheckStringText(text, error)) return false;
  out.AppendBE32(static_cast<uint32_t>(text.size() + 1));
  out.AppendBytes(text.data(), text.size());
  *out.Extend(1) = '\0';
  return true;
}

// Differs from PeerAppendWireFromText only for strings: "ab" becomes six bytes here, the count 2
// and the two characters. The two forms must not be mixed up, since the same length word would
// then cover one byte too many or too few.
bool PeerAppendRequestKeyFromText(PeerBuffer& out, int32_t type, const std::string& text, std::string& error) {
  if (type != kTypeString64) return AppendNumber(out, type, text, error);
  if (!CheckStringText(text, error)) return false;
  out.AppendBE32(static_cast<uint32_t>(text.size()));
  out.AppendBytes(text.data(), text.size());
  return true;
}

// Running out of bytes leaves the switch by break and shares the message at the end; the other
// faults set their own and return at once. csv and value are touched only after all checks have
// passed. The reader gives no such promise: when a string's characters are cut short, its length
// word has already been consumed.
bool PeerReadWireField(PeerReader& in, int32_t type, std::string* csv, std::string& error, PeerWireValue* value) {
  const size_t at = in.Offset();
  switch (type) {
    case kTypeString64: {
      uint32_t length = 0;
      const unsigned char* bytes = nullptr;
      if (!in.ReadBE32(length)) break;
      int32_t declared = static_cast<int32_t>(length);
      // Must come before the cast to size_t below: a length word with its top bit set is negative
      // here, and would turn into a huge size there. Zero is refused too, as it leaves no room for
      // the NUL, and chars would wrap around.
      if (declared < 1) {
        error = "string64 at offset " + std::to_string(at) + " declares length " + std::to_string(declared);
        return false;
      }
      if (!in.ReadBytes(static_cast<size_t>(declared), bytes)) break;
      // With a declared length of 3, chars is 2 and bytes[2] must be the NUL. An empty string
      // declares 1 and has chars 0.
      const size_t chars = static_cast<size_t>(declared) - 1;
      if (bytes[chars] != '\0') {
        error = "string64 at offset " + std::to_string(at) + " does not end in a NUL";
        return false;
      }
      if (memchr(bytes, '\0', chars) != nullptr) {
        error = "string64 at offset " + std::to_string(at) + " holds a NUL before its end";
        return false;
      }
      if (csv != nullptr) PeerCsvAppendField(*csv, reinterpret_cast<const char*>(bytes), chars);
      if (value != nullptr) value->text.assign(reinterpret_cast<const char*>(bytes), chars);
      return true;
    }
    case kTypeInt32:
    case kTypeInt64:
    case kTypeFloat64: {
      uint64_t bits = 0;
      if (!in.ReadBigEndian(static_cast<size_t>(suts_FixedFieldBytes(type)), bits)) break;
      PassOnNumber(type, bits, csv, value);
      return true;
    }
    default: error = "field type code " + std::to_string(type) + " is unknown"; return false;
  }
  error = std::string(PeerTypeName(type)) + " at offset " + std::to_string(at) + " runs past the end of the message";
  return false;
}
