// Answering one range query: the copy under the set's read lock and the encoding without locks.
#include "uts_stgqueryanswer.h"

#include "utl_lock.h"
#include "uts_shipfield.h"
#include "uts_stgbucket.h"

namespace {

// Copies every record of key in fromTime..toTime (inclusive, unsigned) out of the open buckets, newest
// bucket first and newest entry first within a bucket. Holds orgLock only for the lookup and the set's
// lock only while copying, never both.
void CollectResults(const suts_StgQuerySource& source, const sutl_RawBytefield& key, uint64_t fromTime, uint64_t toTime,
                    suts_StgQueryAnswerer::QueryResults& results) {
  suts_StgBucketSet* set = nullptr;
  {
    sutl_ReadLock hold(*source.orgLock);
    const suts_StgKeyNode* node = source.keyIndex->Find(key);
    if (node != nullptr) set = node->value;
  }
  if (set == nullptr) {
    return;
  }
  sutl_ReadLock hold(set->lock);
  const uint64_t newest = source.currentBucket->load(std::memory_order_acquire);
  if (newest >= kBucketsPerSet) {
    for (uint64_t bucket = newest; bucket > newest - kBucketsPerSet; --bucket) {
      for (suts_StgBucketWalk walk(set->buckets[bucket % kBucketsPerSet].head); !walk.AtEnd(); walk.Next()) {
        const suts_StgBucketEntry& entry = walk.Entry();
        const uint64_t time = static_cast<uint64_t>(entry.time);
        if (time < fromTime || time > toTime) {
          continue;
        }
        results.Add(entry.time, entry.value);
      }
    }
  }
}

// Builds the reply into field (which the request no longer needs): each match as the key, the time and
// the value fields in wire form.
uint64_t BuildReply(sutl_NetorderByteField& field, const suts_tsspec& spec, const sutl_RawBytefield& key,
                    suts_StgQueryAnswerer::QueryResults& results) {
  field.Reset();
  uint64_t matches = 0;
  for (; !results.AtEnd(); ++matches) {
    long time;
    sutl_RawBytefield value;
    results.Next(time, value);
    int position = 0;
    suts_ShpThrdAddBfToShpField(field, key, spec, 0, position);
    field.AddBE64(static_cast<uint64_t>(time));
    position = 0;
    for (int index = 1; index < spec.numFields; ++index) {
      suts_ShpThrdAddBfToShpField(field, value, spec, index, position);
    }
  }
  field.Flush();
  return matches;
}

}  // namespace

uint64_t suts_StgQueryAnswerer::Answer(const suts_StgQuerySource& source, const suts_tsspec& spec,
                                       const suts_StgRangeQuery& query, sutl_NetorderByteField& field) {
  results.Clear();
  CollectResults(source, query.key, query.fromTime, query.toTime, results);
  return BuildReply(field, spec, query.key, results);
}
