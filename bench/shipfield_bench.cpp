// Encoding one key group of a records message: the key, the record count and every record's time and
// value fields in wire form (suts_ShpThrdAddBfToShpField), with and without the shipper's collection
// from the bucket and the sort of its ship queue by time; each into the word queue of a byte field and
// into the contiguous frame buffer the ship pass encodes into.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_records.h"
#include "utl_tcpframe.h"
#include "uts_shipfield.h"
#include "uts_stgbucket.h"

namespace {

// The bytes an output holds, so that the compiler keeps the encoding.
long HeldBytes(sutl_NetorderByteField& field) {
  field.Flush();
  return field.numBytes;
}
long HeldBytes(const sutl_FrameBuffer& frame) { return static_cast<long>(frame.ContentBytes()); }

// One key's bucket, filled with state.range(0) records, newest entry last, and an output of type Out.
template <class Out>
class KeyGroupFixture {
 public:
  explicit KeyGroupFixture(long records) : key(BenchStoredKey(42)), set(suts_StgNewBucketSet()) {
    for (long i = 0; i < records; ++i) {
      suts_StgAppendEntry(set->buckets[0], arena, nullptr, 1000000 + i, BenchStoredValue(i));
    }
  }
  ~KeyGroupFixture() {
    suts_StgDeleteBucketSet(set);
    key.Free();
  }
  BenchSpec spec;
  sutl_RawBytefield key;
  suts_StgBucketArena arena;  // the entries' chunks and values; outlives set
  suts_StgBucketSet* set;
  Out field;
};

template <class Out>
void EncodeRecord(KeyGroupFixture<Out>& f, const suts_StgBucketEntry& entry) {
  f.field.AddBE64(static_cast<uint64_t>(entry.time));
  int position = 0;
  for (int i = 1; i < f.spec.Spec().numFields; ++i) {
    suts_ShpThrdAddBfToShpField(f.field, entry.value, f.spec.Spec(), i, position);
  }
}

// Encoding only, walking the bucket newest first.
template <class Out>
void BM_EncodeKeyGroup(benchmark::State& state) {
  KeyGroupFixture<Out> f(state.range(0));
  for (auto _ : state) {
    f.field.Reset();
    int position = 0;
    suts_ShpThrdAddBfToShpField(f.field, f.key, f.spec.Spec(), 0, position);
    f.field.AddBE64(static_cast<uint64_t>(state.range(0)));
    for (suts_StgBucketWalk walk(f.set->buckets[0].head); !walk.AtEnd(); walk.Next()) EncodeRecord(f, walk.Entry());
    benchmark::DoNotOptimize(HeldBytes(f.field));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_TEMPLATE(BM_EncodeKeyGroup, sutl_NetorderByteField)->Arg(300);
BENCHMARK_TEMPLATE(BM_EncodeKeyGroup, sutl_FrameBuffer)->Arg(300);

// The shipper's whole per-key work: collect the entries into ship queue nodes, sort them by time,
// encode and free the nodes.
template <class Out>
void BM_CollectSortEncodeKeyGroup(benchmark::State& state) {
  KeyGroupFixture<Out> f(state.range(0));
  suts_StgShipQNodes queue;
  for (auto _ : state) {
    f.field.Reset();
    int position = 0;
    suts_ShpThrdAddBfToShpField(f.field, f.key, f.spec.Spec(), 0, position);
    for (suts_StgBucketWalk walk(f.set->buckets[0].head); !walk.AtEnd(); walk.Next()) {
      queue.RawAppend(&suts_StgShipQNodes::NewNode(suts_StgShipQEntry{walk.Entry()})->link);
    }
    suts_StgShipQComp comp;
    sutl_list_base_iter first = queue.First();
    sutl_list_base_iter last = queue.Last();
    queue.Sort(first, last, &comp);
    f.field.AddBE64(static_cast<uint64_t>(queue.Size()));
    while (!queue.IsEmpty()) {
      sutl_list_link* link = queue.RawRemove(queue.First());
      EncodeRecord(f, suts_StgShipQNodes::ValueOf(sutl_list_base_iter{link}).entry);
      suts_StgShipQNodes::FreeNode(link);
    }
    benchmark::DoNotOptimize(HeldBytes(f.field));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_TEMPLATE(BM_CollectSortEncodeKeyGroup, sutl_NetorderByteField)->Arg(300);
BENCHMARK_TEMPLATE(BM_CollectSortEncodeKeyGroup, sutl_FrameBuffer)->Arg(300);

}  // namespace
