// The organizer thread: sleeps until the transfer queue holds records, drains it in batches, finds known
// keys through the key lookup and files new keys under one write hold of orgLock per batch (none for
// known keys), places every record once and requests a ship every two bucket advances.
#include <stdio.h>

#include "utl_assert.h"
#include "utl_log.h"
#include "uts_stgmetrics.h"
#include "uts_stgorganizer.h"
#include "uts_stgorgthread.h"
#include "uts_stgwindow.h"

namespace {

constexpr uint64_t kReportGrowth = 10;
constexpr uint64_t kAdvancesPerShip = 2;  // a ship request once the window moved on this far
constexpr long kPrefetchAhead = 8;        // batch entries between a key's slot prefetch and its Find

// Sets sets[j] to the set of batch entry j's key when the key is known, freeing the entry's copy of
// it (the tree holds the bytes). Returns false, setting nothing, for a new key. Starts loading the
// lookup's slot of the key kPrefetchAhead entries on, so that its Find seldom waits for memory.
bool FindKnownKey(suts_StgOrganizer& org, suts_StgROTransfer::QEntry* batch, long j, long n, suts_StgBucketSet** sets) {
  if (j + kPrefetchAhead < n) org.keyLookup.Prefetch(batch[j + kPrefetchAhead].key);
  sutl_RawBytefield& key = batch[j].key;
  suts_StgKeyNode* node = org.keyLookup.Find(org.keyIndex, key);
  if (node == nullptr) return false;
  key.Free();
  sets[j] = node->value;
  return true;
}

// Pass 1: every batch entry's set, filing new keys. orgLock is write-held from the first new key to the
// end of the batch, never for known keys.
void FileKeys(suts_StgOrganizer& org, suts_StgROTransfer::QEntry* batch, long n, suts_StgBucketSet** sets) {
  long j = 0;
  while (j < n && FindKnownKey(org, batch, j, n, sets)) ++j;
  if (j == n) return;
  org.keyFileSync.Wrote();
  sutl_WriteLock hold(org.orgLock);
  for (; j < n; ++j) {
    if (!FindKnownKey(org, batch, j, n, sets)) {
      suts_StgKeyNode* node =
          suts_StgAddKey(org.keyIndex, org.keyRefs, org.keyFile, org.spec, batch[j].key, org.keyFilePath.c_str());
      org.keyLookup.Remember(node);
      sets[j] = node->value;
    }
  }
}

// Pass 2: advances the window where a record demands it, places every record (its value bytes move
// into the bucket) and requests a ship once the window moved on far enough. Holds no lock between.
void PlaceRecords(suts_StgOrganizer& org, suts_StgROTransfer::QEntry* batch, long n, suts_StgBucketSet** sets) {
  for (long j = 0; j < n; ++j) {
    const suts_StgROTransfer::QEntry& entry = batch[j];
    uint64_t k = suts_StgBucketIndex(entry.time, org.timeBase, org.bucketWidth);
    uint64_t current = org.currentBucket.load(std::memory_order_relaxed);
    if (k > current) {
      org.advanceCount += k - current;
      org.AdvanceBuckets(k);
      current = k;
    }
    suts_StgPlaceRecord(*sets[j], k, current, entry.ref, entry.time, entry.value);
    if (org.advanceCount >= kAdvancesPerShip) {
      org.advanceCount = 0;
      org.Ship(kShipOrdinary);
    }
  }
}

}  // namespace

suts_StgDrain suts_StgDrainTransfer(suts_StgROTransfer& transfer, suts_StgROTransfer::QEntry* batch) {
  long n = 0;
  while (transfer.Queued() > 0 && n < kDrainLimit) {
    batch[n] = transfer.Get();
    if (suts_StgROTransfer::IsTerminationTime(batch[n].time)) {
      batch[n].key.Free();
      batch[n].value.Free();
      return suts_StgDrain{n, kDrainTerminated};
    }
    ++n;
  }
  return suts_StgDrain{n, kDrainGoesOn};
}

void suts_StgAbsorbReport::Report() {
  if (sinceReport >= reportStep) {
    suts_StgUsageSample now;
    now.Take();
    char head[kUsageHeadBytes];
    snprintf(head, sizeof head, "TOrg: Total recs absorbed %lu delta %lu  ", static_cast<unsigned long>(absorbed),
             static_cast<unsigned long>(sinceReport));
    suts_StgPrintUsage("TOrg", head, sample, now);
    sample.Take();
    sinceReport = 0;
  }
  if (reportStep * kReportGrowth < absorbed) reportStep *= kReportGrowth;
}

void* suts_RunOrganizer(void* organizer) {
  suts_StgOrganizer& org = *static_cast<suts_StgOrganizer*>(organizer);
  suts_StgROTransfer::QEntry batch[kDrainLimit];
  suts_StgBucketSet* sets[kBatchSlots];
  suts_StgAbsorbReport report;
  report.Start();
  for (;;) {
    suts_StgDrain drain{0, kDrainGoesOn};
    {
      sutl_MutexLock hold(org.handOff.orgMutex);
      org.handOff.transfer.WaitForRecords(org.handOff.orgMutex);
      drain = suts_StgDrainTransfer(org.handOff.transfer, batch);
    }
    const long n = drain.records;
    if (n > 0) {
      SUTL_ASSERT(n < kBatchSlots, " ERROR, bad bulk absorption\n");
      FileKeys(org, batch, n, sets);
      org.keyFileSync.MaybeSync(org.keyFile, kKeyFileSyncName, org.keyFilePath.c_str());
      PlaceRecords(org, batch, n, sets);
      suts_stgMetrics.organizer.recordsTaken.Add(static_cast<uint64_t>(n));
      report.Count(n);
    }
    report.Report();
    if (drain.end == kDrainTerminated) {
      sutl_Log(sutl_LogLevel::kInfo, "TOrg", "TOrg -> Termination received, shipping everything.\n");
      org.keyFileSync.SyncNow(org.keyFile, kKeyFileSyncName, org.keyFilePath.c_str());
      org.Ship(kShipFinal);
      return nullptr;
    }
  }
}
