// Placing one record in its key's bucket: the bucket set's write lock around suts_StgAppendEntry, over
// kBenchSeries keys in the order of an interleaved feed. The value's heap bytes move into the entry.
// And one advance of the window among a million keys, of which state.range(0) hold an entry in the
// bucket that leaves: its cost follows the sets that hold something, not the keys known.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_records.h"
#include "uts_stgbucket.h"
#include "uts_stgwindow.h"

namespace {

constexpr long kRecordsPerRound = 100000;

void BM_PlaceRecord(benchmark::State& state) {
  std::vector<suts_StgBucketSet*> sets;
  for (long s = 0; s < kBenchSeries; ++s) sets.push_back(suts_StgNewBucketSet());
  suts_StgBucketStorage storage;
  std::vector<sutl_RawBytefield> values;
  size_t next = 0;
  long n = 0;
  for (auto _ : state) {
    if (next == values.size()) {
      // Untimed: retire what the last round placed (freeing its arenas), make the next values.
      state.PauseTiming();
      for (int e = 0; e < kBucketsPerSet; ++e) {
        for (suts_StgBucketSet* set : sets) {
          set->buckets[e].shipped = set->buckets[e].head;
          suts_StgRetireBucket(*set, e, storage.Element(e));
        }
        storage.RetireElement(e);
      }
      values.clear();
      for (long i = 0; i < kRecordsPerRound; ++i) values.push_back(BenchStoredValue(i));
      next = 0;
      state.ResumeTiming();
    }
    suts_StgBucketSet& set = *sets[static_cast<size_t>(n % kBenchSeries)];
    {
      sutl_WriteLock hold(suts_StgSetLock(set));
      const int element = static_cast<int>((n / kRecordsPerRound) % kBucketsPerSet);
      suts_StgAppendEntry(set.buckets[element], storage.Element(element), nullptr, n, values[next++]);
    }
    ++n;
  }
  while (next < values.size()) values[next++].Free();
  for (suts_StgBucketSet* set : sets) suts_StgDeleteBucketSet(set);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlaceRecord);

constexpr long kAdvanceKeys = 1000000;

void BM_AdvanceAmongAMillionKeys(benchmark::State& state) {
  std::vector<suts_StgBucketSet*> sets;
  for (long s = 0; s < kAdvanceKeys; ++s) {
    sets.push_back(suts_StgNewBucketSet());
    sets.back()->ordinal = static_cast<uint32_t>(s);
  }
  suts_StgOccupancy occupancy;
  uint64_t current = kBucketsPerSet;
  const long occupied = state.range(0);
  for (auto _ : state) {
    // Untimed: one shipped entry in the oldest open bucket of the first `occupied` sets.
    state.PauseTiming();
    const uint64_t oldest = suts_StgWindowGeometry::OldestOpen(current);
    for (long s = 0; s < occupied; ++s) {
      suts_StgBucketSet& set = *sets[static_cast<size_t>(s)];
      suts_StgPlaceRecord(occupancy, set, oldest, current, nullptr, static_cast<long>(oldest), sutl_RawBytefield{});
      suts_StgBucket& bucket = set.buckets[suts_StgWindowGeometry::ElementOf(oldest)];
      bucket.shipped = bucket.head.load();
    }
    state.ResumeTiming();
    suts_StgRetireWindow(occupancy, current, current + 1);
    ++current;
  }
  for (suts_StgBucketSet* set : sets) suts_StgDeleteBucketSet(set);
  state.SetItemsProcessed(state.iterations() * occupied);
}
BENCHMARK(BM_AdvanceAmongAMillionKeys)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
