// stager-feed's CSV source: one record per line (a quoted field may span lines), bad records reported
// by line number and skipped. Records read before the input pauses are sent without waiting for more.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "feed_sources.h"
#include "peer_csv.h"
#include "peer_record.h"
#include "utl_log.h"

namespace {

// The input is read in blocks of this size.
constexpr size_t kReadBytes = 1 << 20;

// Length of text without its line end ("\n" or "\r\n").
size_t WithoutLineEnd(const std::string& text) {
  size_t len = text.size();
  if (len > 0 && text[len - 1] == '\n') --len;
  if (len > 0 && text[len - 1] == '\r') --len;
  return len;
}

// Lines read in large blocks straight from the input descriptor. Before every read that would wait,
// the records encoded so far are sent, so a pause of the input never holds back a whole record, even
// when the input stops inside the next line. A regular file is always ready: one poll per block.
class CsvLines {
 public:
  CsvLines(int input, FeedOutput& encoded, PeerSignals* signals)
      : fd(input), output(encoded), stopSignals(signals), block(kReadBytes) {}

  // Appends the next line, with its line feed when it has one (the last line may lack it), to text.
  // Returns 1 when a line was appended, 0 at the end of the input, -1 when reading (reported here) or
  // sending (reported by the output) failed.
  int AppendLine(std::string& text) {
    bool appended = false;
    for (;;) {
      if (begin < end) {
        const char* start = block.data() + begin;
        const void* feed = memchr(start, '\n', end - begin);
        const size_t n =
            feed != nullptr ? static_cast<size_t>(static_cast<const char*>(feed) - start) + 1 : end - begin;
        text.append(start, n);
        begin += n;
        appended = true;
        if (feed != nullptr) return 1;
      }
      const int filled = Fill();
      if (filled < 0) return -1;
      if (filled == 0) return appended ? 1 : 0;
    }
  }

 private:
  // Reads the next block. Returns 1, 0 at the end of the input, -1 on a failure.
  int Fill() {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 0) == 0 && (!output.SendPending() || !output.AwaitInput(fd))) return -1;
    const ssize_t got = PeerReadWhenReady(stopSignals, fd, block.data(), block.size());
    if (got < 0) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: reading the CSV input failed: %s\n", strerror(errno));
      return -1;
    }
    begin = 0;
    end = static_cast<size_t>(got);
    return got > 0 ? 1 : 0;
  }

  int fd;
  FeedOutput& output;
  PeerSignals* stopSignals;
  // Invariant: begin <= end <= block.size(); bytes [begin, end) are read and not yet handed out.
  std::vector<char> block;
  size_t begin = 0;
  size_t end = 0;
};

}  // namespace

bool FeedFromCsv(int fd, const suts_tsspec& spec, FeedOutput& output, PeerSignals* signals, long& badLines) {
  CsvLines lines(fd, output, signals);
  long lineNumber = 0;
  std::string record;
  long recordLine = 0;
  std::vector<std::string> fields;
  std::string error;
  for (;;) {
    const bool startsRecord = record.empty();
    const int got = lines.AppendLine(record);
    if (got < 0) return false;
    if (got == 0) break;
    ++lineNumber;
    if (startsRecord) recordLine = lineNumber;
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
      if (!output.RecordAdded()) return false;
      record.clear();
      continue;
    }
    sutl_Log(sutl_LogLevel::kWarning, kFeedTool, "stager-feed: line %ld: %s; skipped\n", recordLine, error.c_str());
    ++badLines;
    record.clear();
  }
  if (!record.empty()) {
    sutl_Log(sutl_LogLevel::kWarning, kFeedTool,
             "stager-feed: line %ld: the input ends inside a quoted field; skipped\n", recordLine);
    ++badLines;
  }
  return true;
}
