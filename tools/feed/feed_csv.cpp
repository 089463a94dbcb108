// stager-feed's CSV source: one record per line (a quoted field may span lines), bad records reported
// by line number and skipped.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "feed_sources.h"
#include "peer_csv.h"
#include "peer_record.h"

namespace {

// Length of text without its line end ("\n" or "\r\n").
size_t WithoutLineEnd(const std::string& text) {
  size_t len = text.size();
  if (len > 0 && text[len - 1] == '\n') --len;
  if (len > 0 && text[len - 1] == '\r') --len;
  return len;
}

// True when reading the next line would wait: stdio holds no unread input and none is ready on the
// descriptor. A regular file is always ready, so this costs one poll per stdio buffer at most.
bool InputWouldWait(FILE* in) {
  if (in->_IO_read_ptr < in->_IO_read_end) return false;
  struct pollfd ready = {fileno(in), POLLIN, 0};
  return poll(&ready, 1, 0) == 0;
}

}  // namespace

bool FeedFromCsv(FILE* in, const suts_tsspec& spec, FeedOutput& output, long& badLines) {
  char* line = nullptr;
  size_t capacity = 0;
  long lineNumber = 0;
  std::string record;
  long recordLine = 0;
  std::vector<std::string> fields;
  std::string error;
  bool ok = true;
  while (ok) {
    if (InputWouldWait(in) && !output.SendPending()) {
      ok = false;
      break;
    }
    ssize_t got = getline(&line, &capacity, in);
    if (got < 0) break;
    ++lineNumber;
    if (record.empty()) recordLine = lineNumber;
    record.append(line, static_cast<size_t>(got));
    size_t count = 0;
    const size_t len = WithoutLineEnd(record);
    if (len == 0) {
      record.clear();
      continue;
    }
    PeerCsvResult split = PeerCsvSplit(record.data(), len, fields, count);
    if (split == kPeerCsvOpenQuote) continue;
    if (split == kPeerCsvBadQuote) {
      error = "a closing quote must end its field";
    } else if (PeerAppendRecordFromCsv(output.RecordBuffer(), spec, fields, count, error)) {
      ok = output.RecordAdded();
      record.clear();
      continue;
    }
    fprintf(stderr, "stager-feed: line %ld: %s; skipped\n", recordLine, error.c_str());
    ++badLines;
    record.clear();
  }
  if (ok && ferror(in)) {
    fprintf(stderr, "stager-feed: reading the CSV input failed: %s\n", strerror(errno));
    ok = false;
  }
  if (ok && !record.empty()) {
    fprintf(stderr, "stager-feed: line %ld: the input ends inside a quoted field; skipped\n", recordLine);
    ++badLines;
  }
  free(line);
  return ok;
}
