// Synthetic records for the micro-benchmarks, in the benchmark's layout (bench/bench.spec: a string
// series key, then int64, float64 and int32 values), in wire form and in stored form, and a scratch
// directory that is removed with everything in it.
#pragma once

#include <stdint.h>

#include <string>

#include "utl_bytefield.h"
#include "uts_tsspec.h"

// Series in the end-to-end benchmark's default feed; the per-key steps are measured at this size.
constexpr long kBenchSeries = 10000;
// Stored value bytes of one record: int64 + float64 + int32.
constexpr int32_t kBenchValueBytes =
    suts_FixedFieldBytes(kTypeInt64) + suts_FixedFieldBytes(kTypeFloat64) + suts_FixedFieldBytes(kTypeInt32);
static_assert(kBenchValueBytes > sutl_RawBytefield::kInlineBytes, "a stored value lives on the heap");

// The benchmark's record specification, loaded from bench/bench.spec for the life of the object.
class BenchSpec {
 public:
  BenchSpec();
  ~BenchSpec();
  BenchSpec(const BenchSpec&) = delete;
  BenchSpec& operator=(const BenchSpec&) = delete;
  const suts_tsspec& Spec() const { return spec; }

 private:
  suts_tsspec spec{};
};

// The key text of a series (without NUL).
std::string BenchKeyText(long series);
// The stored key of a series: its characters and a NUL (heap bytes above 12, owned by the caller).
sutl_RawBytefield BenchStoredKey(long series);
// A stored value of kBenchValueBytes bytes derived from n (a heap array, owned by the caller).
sutl_RawBytefield BenchStoredValue(long n);
// Appends record n of an interleaved feed in wire form: series n % kBenchSeries, a time that grows
// with n, and values derived from n.
void BenchAppendWireRecord(sutl_NetorderByteField& field, long n);

// A fresh directory under the temporary folder, removed with its files when the object goes.
class BenchScratchDir {
 public:
  BenchScratchDir();
  ~BenchScratchDir();
  BenchScratchDir(const BenchScratchDir&) = delete;
  BenchScratchDir& operator=(const BenchScratchDir&) = delete;
  const char* Path() const { return path.c_str(); }

 private:
  std::string path;
};
