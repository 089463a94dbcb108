// The organizer's key lookup: Find in the key index holding string keys (kBenchSeries, and a million),
// and the hash lookup in front of it, looking up keys in the order of an interleaved feed and in random
// order.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <vector>

#include "bench_records.h"
#include "uts_stgkeyindex.h"
#include "uts_stgkeylookup.h"

namespace {

constexpr long kManySeries = 1000000;
constexpr size_t kRandomOrder = 1 << 16;  // a power of two

// The key index of series s0 ... s(series-1), every node also remembered by the lookup, and an order
// of random series.
class KeyIndexFixture {
 public:
  explicit KeyIndexFixture(long series) : order(kRandomOrder) {
    for (long s = 0; s < series; ++s) {
      sutl_RawBytefield key = BenchStoredKey(s);
      keys.push_back(key);
      index.Insert(key, nullptr);
      lookup.Remember(index.Find(key));
    }
    unsigned seed = 12345;
    for (size_t& i : order) i = static_cast<size_t>(rand_r(&seed)) % keys.size();
  }
  ~KeyIndexFixture() {
    for (sutl_RawBytefield& key : keys) key.Free();
  }
  suts_StgKeyIndex index;  // the nodes share the keys' bytes; keys frees them
  suts_StgKeyLookup lookup;
  std::vector<sutl_RawBytefield> keys;
  std::vector<size_t> order;
};

void BM_TreeFindInterleaved(benchmark::State& state) {
  KeyIndexFixture f(state.range(0));
  size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.index.Find(f.keys[n]));
    if (++n == f.keys.size()) n = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeFindInterleaved)->Arg(kBenchSeries)->Arg(kManySeries);

void BM_TreeFindRandom(benchmark::State& state) {
  KeyIndexFixture f(state.range(0));
  size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.index.Find(f.keys[f.order[n++ & (kRandomOrder - 1)]]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeFindRandom)->Arg(kBenchSeries)->Arg(kManySeries);

void BM_LookupFindInterleaved(benchmark::State& state) {
  KeyIndexFixture f(state.range(0));
  size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.lookup.Find(f.index, f.keys[n]));
    if (++n == f.keys.size()) n = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupFindInterleaved)->Arg(kBenchSeries)->Arg(kManySeries);

void BM_LookupFindRandom(benchmark::State& state) {
  KeyIndexFixture f(state.range(0));
  size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.lookup.Find(f.index, f.keys[f.order[n++ & (kRandomOrder - 1)]]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupFindRandom)->Arg(kBenchSeries)->Arg(kManySeries);

}  // namespace
