// Logging one record to the recovery files (the per-record logging protocol: count, then four writes
// through the block buffer, with a block write and roll-over now and then), with the default 4096-byte
// block and with the stager's.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_records.h"
#include "uts_stgrecovery.h"

namespace {

constexpr size_t kRecordsPerConfirm = 1000;

// The records' references are confirmed, untimed, every kRecordsPerConfirm records, so closed files
// are removed and the scratch directory stays small.
void LogRecords(benchmark::State& state, uint32_t blockBytes) {
  BenchScratchDir dir;
  suts_StgRecovery recovery(dir.Path(), kNoSyncInterval, blockBytes);
  sutl_RawBytefield key = BenchStoredKey(42);
  sutl_RawBytefield value = BenchStoredValue(7);
  std::vector<void*> refs;
  refs.reserve(kRecordsPerConfirm);
  const int64_t recordBytes = kRecoveryHeaderBytes + key.length + value.length;
  long time = 1000000;
  for (auto _ : state) {
    refs.push_back(recovery.LogRecord(++time, key, value));
    if (refs.size() == kRecordsPerConfirm) {
      state.PauseTiming();
      for (void* ref : refs) recovery.Mark(ref);
      refs.clear();
      state.ResumeTiming();
    }
  }
  for (void* ref : refs) recovery.Mark(ref);
  recovery.Terminate();
  key.Free();
  value.Free();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * recordBytes);
}

void BM_LogRecord(benchmark::State& state) { LogRecords(state, kRecoveryBlockSize); }
BENCHMARK(BM_LogRecord);

void BM_LogRecordStagerBlock(benchmark::State& state) { LogRecords(state, kRecoveryWriteBlockSize); }
BENCHMARK(BM_LogRecordStagerBlock);

// The shipper's confirmation of one record (Mark under the writer's mutex), files being removed as
// their last record is confirmed.
void BM_MarkRecord(benchmark::State& state) {
  BenchScratchDir dir;
  suts_StgRecovery recovery(dir.Path());
  sutl_RawBytefield key = BenchStoredKey(42);
  sutl_RawBytefield value = BenchStoredValue(7);
  std::vector<void*> refs;
  size_t next = 0;
  long time = 1000000;
  for (auto _ : state) {
    if (next == refs.size()) {
      state.PauseTiming();
      refs.clear();
      for (size_t i = 0; i < kRecordsPerConfirm; ++i) refs.push_back(recovery.LogRecord(++time, key, value));
      next = 0;
      state.ResumeTiming();
    }
    recovery.Mark(refs[next++]);
  }
  while (next < refs.size()) recovery.Mark(refs[next++]);
  recovery.Terminate();
  key.Free();
  value.Free();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarkRecord);

}  // namespace
