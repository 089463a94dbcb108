// stager-feed's generated records: record i belongs to series K + i mod S (K the first series) and is
// stamped start + i * step, so every series' times increase; the values come from a seeded generator,
// so a seed gives the same records every run.
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "feed_sources.h"
#include "peer_fields.h"
#include "utl_log.h"

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr uint64_t kInt32ValueRange = 1000000;
constexpr uint64_t kInt64ValueRange = 1000000000000ULL;
constexpr uint64_t kFloat64Hundredths = 100000000;  // float64 values: 0.00 to 999999.99
constexpr double kHundredth = 100.0;
constexpr uint64_t kMaxStringChars = 12;
constexpr int kAlphabetSize = 26;
constexpr int kBitsPerLetter = 5;

// splitmix64: a small generator whose every seed gives a good sequence.
class Generator {
 public:
  explicit Generator(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state;
};

// The key of series s: the number s for number keys, "s<number>" for a string key.
std::string SeriesKeyText(int32_t type, long s) { return (type == kTypeString64 ? "s" : "") + std::to_string(s); }

void AppendValue(PeerBuffer& out, int32_t type, Generator& generator) {
  uint64_t random = generator.Next();
  switch (type) {
    case kTypeInt32: out.AppendBE32(static_cast<uint32_t>(random % kInt32ValueRange)); break;
    case kTypeInt64: out.AppendBE64(random % kInt64ValueRange); break;
    case kTypeFloat64: {
      double value = static_cast<double>(random % kFloat64Hundredths) / kHundredth;
      uint64_t bits = 0;
      memcpy(&bits, &value, sizeof bits);
      out.AppendBE64(bits);
      break;
    }
    default: {  // kTypeString64
      uint64_t chars = 1 + random % kMaxStringChars;
      uint64_t letters = generator.Next();
      out.AppendBE32(static_cast<uint32_t>(chars + 1));
      unsigned char* at = out.Extend(chars + 1);
      for (uint64_t c = 0; c < chars; ++c) {
        at[c] = static_cast<unsigned char>('a' + (letters >> (c * kBitsPerLetter)) % kAlphabetSize);
      }
      at[chars] = '\0';
    }
  }
}

}  // namespace

bool FeedSyntheticStart(const FeedOptions& options, int64_t& start) {
  if (options.startGiven) {
    start = options.start;
  } else {
    struct timeval now;
    gettimeofday(&now, nullptr);
    start = static_cast<int64_t>(now.tv_sec * kMicrosPerSecond + now.tv_usec);
  }
  if (options.synthetic > 1 && (INT64_MAX - start) / options.step < options.synthetic - 1) {
    sutl_Log(sutl_LogLevel::kError, kFeedTool,
             "stager-feed: the generated time stamps would pass the largest time; use a smaller "
             "--start, --step or --synthetic\n");
    return false;
  }
  return true;
}

bool FeedSynthetic(const FeedOptions& options, int64_t start, const suts_tsspec& spec, FeedOutput& output) {
  // The wire form of every series key that occurs, made once: with more series than records, record i
  // is series i.
  const long seriesUsed = std::min(options.series, options.synthetic);
  PeerBuffer keys;
  std::vector<size_t> keyStart(static_cast<size_t>(seriesUsed) + 1, 0);
  std::string unused;
  for (long s = 0; s < seriesUsed; ++s) {
    PeerAppendWireFromText(keys, spec.fieldTypes[0], SeriesKeyText(spec.fieldTypes[0], options.firstSeries + s),
                           unused);
    keyStart[s + 1] = keys.Size();
  }
  Generator generator(options.seed);
  long series = 0;
  for (long i = 0; i < options.synthetic; ++i) {
    PeerBuffer& out = output.RecordBuffer();
    out.AppendBytes(keys.Data() + keyStart[series], keyStart[series + 1] - keyStart[series]);
    out.AppendBE64(static_cast<uint64_t>(start + i * options.step));
    for (int field = 1; field < spec.numFields; ++field) AppendValue(out, spec.fieldTypes[field], generator);
    if (!output.RecordAdded()) return false;
    if (++series == seriesUsed) series = 0;
  }
  return true;
}
