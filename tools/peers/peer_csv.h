// The CSV of the peer tools: one record per line, fields separated by commas. A field that holds a
// comma, a double quote, a carriage return or a line feed is written in double quotes with its quotes
// doubled, and read back to the same bytes; every other field is written as it is.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

enum PeerCsvResult {
  kPeerCsvOk,
  kPeerCsvOpenQuote,  // the text ends inside a quoted field: the record goes on on the next line
  kPeerCsvBadQuote,   // a closing quote is followed by something other than a comma or the end
};

// Splits one record's text (without its line end) into fields. fields keeps its storage between
// calls; count receives the number of fields.
PeerCsvResult PeerCsvSplit(const char* text, size_t len, std::vector<std::string>& fields, size_t& count);

// Appends one field, quoted when it needs to be.
void PeerCsvAppendField(std::string& out, const char* text, size_t len);
