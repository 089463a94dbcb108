// The organizer's key lookup: Find in the key index holding kBenchSeries string keys, looking up keys
// in the order of an interleaved feed and in random order.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <vector>

#include "bench_records.h"
#include "uts_stgkeyindex.h"

namespace {

class KeyIndexFixture {
 public:
  KeyIndexFixture() {
    for (long s = 0; s < kBenchSeries; ++s) {
      sutl_RawBytefield key = BenchStoredKey(s);
      keys.push_back(key);
      index.Insert(key, nullptr);
    }
  }
  ~KeyIndexFixture() {
    for (sutl_RawBytefield& key : keys) key.Free();
  }
  suts_StgKeyIndex index;  // the nodes share the keys' bytes; keys frees them
  std::vector<sutl_RawBytefield> keys;
};

void BM_TreeFindInterleaved(benchmark::State& state) {
  KeyIndexFixture f;
  long n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.index.Find(f.keys[static_cast<size_t>(n % kBenchSeries)]));
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeFindInterleaved);

void BM_TreeFindRandom(benchmark::State& state) {
  KeyIndexFixture f;
  std::vector<size_t> order(1 << 16);
  unsigned seed = 12345;
  for (size_t& i : order) i = static_cast<size_t>(rand_r(&seed)) % f.keys.size();
  size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.index.Find(f.keys[order[n++ & (order.size() - 1)]]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeFindRandom);

}  // namespace
