// Splitting and quoting of the peer tools' CSV fields.
#include "peer_csv.h"

#include <string.h>

namespace {

constexpr char kQuote = '"';
constexpr char kSeparator = ',';

}  // namespace

// Entries of fields beyond count are left over from earlier calls, so callers must go by count and
// not by fields.size(). An empty text gives one empty field, and "a," gives two, the second one
// empty.
PeerCsvResult PeerCsvSplit(const char* text, size_t len, std::vector<std::string>& fields, size_t& count) {
  count = 0;
  size_t at = 0;
  while (true) {
    if (fields.size() <= count) fields.emplace_back();
    std::string& field = fields[count++];
    field.clear();
    if (at < len && text[at] == kQuote) {
      ++at;
      while (true) {
        if (at >= len) return kPeerCsvOpenQuote;
        if (text[at] == kQuote) {
          // Inside quotes a doubled quote stands for one character: "a""b" is read as a"b. A
          // single quote ends the field.
          if (at + 1 < len && text[at + 1] == kQuote) {
            field.push_back(kQuote);
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        field.push_back(text[at++]);
      }
      if (at < len && text[at] != kSeparator) return kPeerCsvBadQuote;
    } else {
      // After a final comma, or with an empty text, at already equals len; the search is skipped
      // and the field stays empty.
      const void* comma = at < len ? memchr(text + at, kSeparator, len - at) : nullptr;
      size_t end = comma != nullptr ? static_cast<size_t>(static_cast<const char*>(comma) - text) : len;
      field.assign(text + at, end - at);
      at = end;
    }
    if (at >= len) return kPeerCsvOk;
    ++at;  // the separator
  }
}

void PeerCsvAppendField(std::string& out, const char* text, size_t len) {
  bool quoted = false;
  for (size_t i = 0; i < len && !quoted; ++i) {
    char c = text[i];
    quoted = c == kSeparator || c == kQuote || c == '\r' || c == '\n';
  }
  if (!quoted) {
    out.append(text, len);
    return;
  }
  // The reverse of the quoted branch in PeerCsvSplit: a"b is written as "a""b".
  out.push_back(kQuote);
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == kQuote) out.push_back(kQuote);
    out.push_back(text[i]);
  }
  out.push_back(kQuote);
}
