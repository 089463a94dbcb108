// Synthetic records and scratch directories for the micro-benchmarks.
#include "bench_records.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

BenchSpec::BenchSpec() {
  // A failed load ends the process, so a benchmark never runs with an unloaded specification.
  if (spec.Init(BENCH_SPEC_PATH) != kSpecLoaded) {
    fprintf(stderr, "bench: cannot load %s\n", BENCH_SPEC_PATH);
    exit(1);
  }
}

BenchSpec::~BenchSpec() { spec.Clear(); }

std::string BenchKeyText(long series) {
  char text[32];
  // Pads to at least five digits: series 42 gives "S00042", while 1000000 keeps all its digits as
  // "S1000000".
  snprintf(text, sizeof text, "S%05ld", series);
  return text;
}

sutl_RawBytefield BenchStoredKey(long series) {
  std::string text = BenchKeyText(series);
  sutl_RawBytefield key;
  key.Allocate(static_cast<int32_t>(text.size() + 1));
  memcpy(key.Data(), text.c_str(), text.size() + 1);  // the NUL ends the stored string
  return key;
}

sutl_RawBytefield BenchStoredValue(long n) {
  sutl_RawBytefield value;
  value.Allocate(kBenchValueBytes);
  int64_t volume = n;
  // The price cycles through 100.00 to 109.99 for non-negative n: n = 1234 gives 102.34, and flags
  // 210.
  double price = 100.0 + static_cast<double>(n % 1000) / 100.0;
  int32_t flags = static_cast<int32_t>(n & 0xff);
  // Packed by offset as 8 + 8 + 4 = 20 bytes; a struct with these members could add tail padding.
  unsigned char bytes[kBenchValueBytes];
  memcpy(bytes, &volume, sizeof volume);
  memcpy(bytes + sizeof volume, &price, sizeof price);
  memcpy(bytes + sizeof volume + sizeof price, &flags, sizeof flags);
  memcpy(value.HeapBytes(), bytes, sizeof bytes);
  return value;
}

void BenchAppendWireRecord(sutl_NetorderByteField& field, long n) {
  std::string key = BenchKeyText(n % kBenchSeries);
  // The length prefix counts the NUL, so "S00042" is announced as 7 bytes.
  field.AddBE32(static_cast<uint32_t>(key.size() + 1));
  field.AddBytes(key.c_str(), key.size() + 1);
  field.AddBE64(static_cast<uint64_t>(1000000 + n));
  field.AddBE64(static_cast<uint64_t>(n));
  double price = 100.0 + static_cast<double>(n % 1000) / 100.0;
  uint64_t bits;
  // Copies the double's bit pattern unchanged, so it can go out in big-endian order like an
  // integer.
  memcpy(&bits, &price, sizeof bits);
  field.AddBE64(bits);
  field.AddBE32(static_cast<uint32_t>(n & 0xff));
}

BenchScratchDir::BenchScratchDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/stager-bench-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer.
  if (!mkdtemp(&pattern[0])) {
    perror("bench: mkdtemp");
    exit(1);
  }
  path = pattern;
}

BenchScratchDir::~BenchScratchDir() {
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') unlink((path + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  // rmdir removes only an empty directory, so the files are unlinked first.
  rmdir(path.c_str());
}
