// The hand-over from the receiver to the organizer: suts_StgROTransfer::Add and Get per record, with
// the organizer keeping up (taking every batch at once, each Add past the first 1000 reading one record
// back and discarding it) and with the organizer behind (most records read back from the files).
// Every record is logged first, as the receiver does, so the timed loop also holds one LogRecord
// (see recovery_bench for its cost alone). The same with the stager's block and memory limit, and the
// organizer's read-back in two halves (taken under the mutex, read after it).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_records.h"
#include "uts_stgrecovery.h"
#include "uts_stgrotransfer.h"

namespace {

// Adds batch records (logging each), then takes them all. Values are made and freed untimed; the
// references of the batch before are confirmed untimed, once the read-back has passed them, so the
// recovery files are removed as in a running stager.
// How the organizer takes a batch.
enum TakeWay {
  kTakeByGet,          // Get per record (reads back under the caller's lock)
  kTakeFromDiskFirst,  // TakeFromDisk and ReadTaken for the records on disk, then Get from memory
};

void RunBatches(benchmark::State& state, long batch, long limit = kTransferMemoryLimit,
                uint32_t blockBytes = kRecoveryBlockSize, TakeWay way = kTakeByGet) {
  BenchSpec spec;
  BenchScratchDir dir;
  suts_StgRecovery recovery(dir.Path(), kNoSyncInterval, blockBytes);
  suts_StgROTransfer transfer(spec.Spec(), dir.Path(), limit);
  sutl_RawBytefield key = BenchStoredKey(42);
  std::vector<sutl_RawBytefield> values;
  std::vector<void*> refs;
  std::vector<void*> previousRefs;
  std::vector<suts_StgROTransfer::QEntry> taken(static_cast<size_t>(batch));
  long time = 1000000;
  for (auto _ : state) {
    state.PauseTiming();
    values.clear();
    for (long i = 0; i < batch; ++i) values.push_back(BenchStoredValue(i));
    for (void* ref : previousRefs) recovery.Mark(ref);
    previousRefs.swap(refs);
    refs.clear();
    state.ResumeTiming();
    for (long i = 0; i < batch; ++i) {
      suts_StgRecoveryFile& file = *recovery.LogRecord(++time, key, values[static_cast<size_t>(i)]);
      refs.push_back(&file);
      transfer.Add(file, time, key, values[static_cast<size_t>(i)]);
    }
    long i = 0;
    if (way == kTakeFromDiskFirst) {
      const long n = transfer.TakeFromDisk(batch);
      transfer.ReadTaken(taken.data(), n);
      i = n;
    }
    for (; i < batch; ++i) taken[static_cast<size_t>(i)] = transfer.Get();
    state.PauseTiming();
    for (suts_StgROTransfer::QEntry& e : taken) {
      e.key.Free();
      e.value.Free();
    }
    state.ResumeTiming();
  }
  for (void* ref : previousRefs) recovery.Mark(ref);
  for (void* ref : refs) recovery.Mark(ref);
  recovery.Terminate();
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_LogAddGetKeepingUp(benchmark::State& state) { RunBatches(state, kTransferMemoryLimit); }
BENCHMARK(BM_LogAddGetKeepingUp);

void BM_LogAddGetBehind(benchmark::State& state) { RunBatches(state, 5 * kTransferMemoryLimit); }
BENCHMARK(BM_LogAddGetBehind);

void BM_LogAddGetStagerKeepingUp(benchmark::State& state) {
  RunBatches(state, kStagerTransferMemoryLimit, kStagerTransferMemoryLimit, kRecoveryWriteBlockSize);
}
BENCHMARK(BM_LogAddGetStagerKeepingUp);

void BM_LogAddTakeReadStagerBehind(benchmark::State& state) {
  RunBatches(state, 5 * kStagerTransferMemoryLimit, kStagerTransferMemoryLimit, kRecoveryWriteBlockSize,
             kTakeFromDiskFirst);
}
BENCHMARK(BM_LogAddTakeReadStagerBehind);

}  // namespace
