// Answering one range query: the copy under the set's read lock and the encoding without locks.
#include "uts_stgqueryanswer.h"

#include "utl_lock.h"
#include "utl_tcpframe.h"
#include "uts_shipfield.h"
#include "uts_stgbucket.h"
#include "uts_stgwindow.h"

namespace {

// Notes every entry of the open buckets newest ... newest - 4 with a time in fromTime..toTime. The
// values' bytes lie scattered over the heap, so each match's bytes are asked for ahead, and the copy
// then finds most of them in the cache instead of waiting for each in turn.
// Requires: the set's lock is held for reading.
void CollectMatches(const suts_StgBucketSet& set, uint64_t newest, uint64_t fromTime, uint64_t toTime,
                    std::vector<const suts_StgBucketEntry*>& matches) {
  const suts_StgBucketSpan span = suts_StgWindowGeometry::ReadSpan(newest);
  for (uint64_t bucket = span.newest; bucket > span.end; --bucket) {
    const uintptr_t head = set.buckets[suts_StgWindowGeometry::ElementOf(bucket)].head.load(std::memory_order_acquire);
    for (suts_StgBucketWalk walk(head); !walk.AtEnd(); walk.Next()) {
      const suts_StgBucketEntry& entry = walk.Entry();
      const uint64_t time = static_cast<uint64_t>(entry.time);
      if (time < fromTime || time > toTime) continue;
      __builtin_prefetch(entry.value.Data());
      matches.push_back(&entry);
    }
  }
}

// Copies every record of key in fromTime..toTime (inclusive, unsigned) out of the open buckets, newest
// bucket first and newest entry first within a bucket. Holds orgLock only for the lookup and the set's
// lock only while copying, never both.
void CollectResults(const suts_StgQuerySource& source, const sutl_RawBytefield& key, uint64_t fromTime, uint64_t toTime,
                    suts_StgQueryAnswerer::QueryResults& results, std::vector<const suts_StgBucketEntry*>& matches) {
  suts_StgBucketSet* set = nullptr;
  {
    sutl_ReadLock hold(*source.orgLock);
    const suts_StgKeyNode* node = source.keyIndex->Find(key);
    if (node != nullptr) set = node->value;
  }
  if (set == nullptr) {
    return;
  }
  sutl_ReadLock hold(suts_StgSetLock(*set));
  // The organizer appends without the lock. Should the window move on between the load of newest and
  // the end of the walk, the set had been retired before the lock was taken, and the oldest element may
  // already hold records of the new bucket: the walk is made again for the new window, which cannot move
  // again while the lock is held (its next retirement of this set waits for it).
  uint64_t newest = source.currentBucket->load(std::memory_order_acquire);
  for (;;) {
    matches.clear();
    CollectMatches(*set, newest, fromTime, toTime, matches);
    const uint64_t now = source.currentBucket->load(std::memory_order_acquire);
    if (now == newest) break;
    newest = now;
  }
  for (const suts_StgBucketEntry* entry : matches) results.Add(entry->time, entry->value);
}

// Builds the reply into frame: each match as the key, the time and the value fields in wire form.
uint64_t BuildReply(sutl_FrameBuffer& frame, const suts_tsspec& spec, const sutl_RawBytefield& key,
                    suts_StgQueryAnswerer::QueryResults& results) {
  frame.Reset();
  uint64_t matches = 0;
  for (; !results.AtEnd(); ++matches) {
    long time;
    sutl_RawBytefield value;
    results.Next(time, value);
    int position = 0;
    suts_ShpThrdAddBfToShpField(frame, key, spec, 0, position);
    frame.AddBE64(static_cast<uint64_t>(time));
    position = 0;
    for (int index = 1; index < spec.numFields; ++index) {
      suts_ShpThrdAddBfToShpField(frame, value, spec, index, position);
    }
  }
  return matches;
}

}  // namespace

uint64_t suts_StgQueryAnswerer::Answer(const suts_StgQuerySource& source, const suts_tsspec& spec,
                                       const suts_StgRangeQuery& query, sutl_FrameBuffer& frame) {
  results.Clear();
  CollectResults(source, query.key, query.fromTime, query.toTime, results, matches);
  return BuildReply(frame, spec, query.key, results);
}
