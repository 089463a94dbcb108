// The organizer thread: sleeps until the transfer queue holds records, drains it in batches, finds known
// keys through the key lookup and files new keys under one write hold of orgLock per batch (none for
// known keys) with one write of their key records, places every record once and requests a ship every two
// bucket advances.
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

}  // namespace

// Frees the entry's copy of a known key (the tree holds the bytes). The lookup holds every known key
// (invariant 7), so a miss there is a new key and the key index is not searched. Starts loading the
// lookup's slot of the key kPrefetchAhead entries on, so that its probe seldom waits for memory.
bool suts_StgOrganizer::FindKnownKey(suts_StgROTransfer::QEntry* batch, long j, long n, suts_StgBucketSet** sets) {
  if (j + kPrefetchAhead < n) keyLookup.Prefetch(batch[j + kPrefetchAhead].key);
  sutl_RawBytefield& key = batch[j].key;
  suts_StgKeyNode* node = keyLookup.FindRemembered(key);
  if (node == nullptr) return false;
  key.Free();
  sets[j] = node->value;
  return true;
}

// orgLock is write-held from the first new key to the end of the batch, never for known keys.
void suts_StgOrganizer::FileKeys(suts_StgROTransfer::QEntry* batch, long n, suts_StgBucketSet** sets) {
  long j = 0;
  while (j < n && FindKnownKey(batch, j, n, sets)) ++j;
  if (j == n) return;
  keyFileSync.Wrote();
  sutl_WriteLock hold(orgLock);
  for (; j < n; ++j) {
    if (!FindKnownKey(batch, j, n, sets)) {
      suts_StgKeyNode* node = suts_StgAddKey(keyIndex, keyRefs, keyRecords, spec, batch[j].key);
      keyLookup.Remember(node);
      sets[j] = node->value;
    }
  }
  keyRecords.WriteOut(keyFile, keyFilePath.c_str());
}

// The value bytes move into the bucket. Holds no lock between records.
void suts_StgOrganizer::PlaceRecords(suts_StgROTransfer::QEntry* batch, long n, suts_StgBucketSet** sets) {
  for (long j = 0; j < n; ++j) {
    const suts_StgROTransfer::QEntry& entry = batch[j];
    const uint64_t k = geometry.BucketOf(entry.time);
    uint64_t current = currentBucket.load(std::memory_order_relaxed);
    if (k > current) {
      advanceCount += k - current;
      AdvanceBuckets(k);
      current = k;
    }
    suts_StgPlaceRecord(occupancy, *sets[j], k, current, entry.ref, entry.time, entry.value);
    ++recordsPlaced;
    if (advanceCount >= kAdvancesPerShip) {
      advanceCount = 0;
      Ship(kShipOrdinary);
    }
  }
}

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

void suts_StgOrganizer::Loop() {
  suts_StgROTransfer::QEntry batch[kDrainLimit];
  suts_StgBucketSet* sets[kBatchSlots];
  suts_StgAbsorbReport report;
  report.Start();
  for (;;) {
    const suts_StgDrain drain = handOff.WaitAndDrain(batch);
    const long n = drain.records;
    if (n > 0) {
      SUTL_ASSERT(n < kBatchSlots, " ERROR, bad bulk absorption\n");
      recordsTaken += static_cast<uint64_t>(n);
      FileKeys(batch, n, sets);
      keyFileSync.MaybeSync(keyFile, kKeyFileSyncName, keyFilePath.c_str());
      PlaceRecords(batch, n, sets);
      CheckInvariants(kBetweenBatches);
      suts_stgMetrics.organizer.recordsTaken.Add(static_cast<uint64_t>(n));
      report.Count(n);
    }
    report.Report();
    if (drain.end == kDrainTerminated) {
      sutl_Log(sutl_LogLevel::kInfo, "TOrg", "TOrg -> Termination received, shipping everything.\n");
      keyFileSync.SyncNow(keyFile, kKeyFileSyncName, keyFilePath.c_str());
      Ship(kShipFinal);
      return;
    }
  }
}
