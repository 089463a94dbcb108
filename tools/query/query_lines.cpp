// Reading stager-query's input lines.
#include "query_lines.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "utl_log.h"

namespace {

constexpr size_t kReadBytes = 64 << 10;

}  // namespace

QueryLines::QueryLines(int input, PeerSignals* signals) : fd(input), stopSignals(signals), block(kReadBytes) {}

int QueryLines::Next(std::string& line) {
  line.clear();
  bool appended = false;
  while (true) {
    if (begin < end) {
      const char* start = block.data() + begin;
      const void* feed = memchr(start, '\n', end - begin);
      // n counts the line feed too, so begin moves past it; without one, the rest of the block is
      // taken and the loop reads on.
      const size_t n = feed != nullptr ? static_cast<size_t>(static_cast<const char*>(feed) - start) + 1 : end - begin;
      line.append(start, n);
      begin += n;
      appended = true;
      if (feed != nullptr) break;
    }
    const int filled = Fill();
    if (filled < 0) return -1;
    // appended tells the end of the input from a last line without a line feed: after "a" the
    // first call returns 1 and the next 0.
    if (filled == 0) {
      if (!appended) return 0;
      break;
    }
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return 1;
}

int QueryLines::Fill() {
  // Overwrites the block from its start, so Next calls this only when begin has reached end.
  const ssize_t got = PeerReadWhenReady(stopSignals, fd, block.data(), block.size());
  if (got < 0) {
    sutl_Log(sutl_LogLevel::kError, kQueryTool, "stager-query: reading the queries failed: %s\n", strerror(errno));
    return -1;
  }
  begin = 0;
  end = static_cast<size_t>(got);
  return got > 0 ? 1 : 0;
}
