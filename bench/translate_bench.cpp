// Decoding records from a received byte field: the receiver's per-field translation from wire form to
// stored form, for the benchmark's record layout (string key, time, int64, float64, int32).
#include <benchmark/benchmark.h>

#include "bench_records.h"
#include "stg_translate.h"

namespace {

constexpr long kRecordsPerFill = 10000;

// One record: key, time stamp and the three values translated one by one, as the receiver does; the
// results are freed (the value fields are inline, the key is inline for the benchmark's keys).
void BM_TranslateRecordFields(benchmark::State& state) {
  BenchSpec spec;
  sutl_NetorderByteField field;
  long n = 0;
  for (auto _ : state) {
    if (field.numBytes == 0) {
      state.PauseTiming();
      field.Reset();
      for (long i = 0; i < kRecordsPerFill; ++i) BenchAppendWireRecord(field, n + i);
      field.Flush();
      field.StartRead();
      state.ResumeTiming();
    }
    sutl_RawBytefield key = suts_TranslateSpecField(field, spec.Spec(), 0);
    uint64_t time = field.GetBE64();
    for (int i = 1; i < spec.Spec().numFields; ++i) {
      sutl_RawBytefield f = suts_TranslateSpecField(field, spec.Spec(), i);
      benchmark::DoNotOptimize(f);
      f.Free();
    }
    benchmark::DoNotOptimize(time);
    benchmark::DoNotOptimize(key);
    key.Free();
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TranslateRecordFields);

}  // namespace
