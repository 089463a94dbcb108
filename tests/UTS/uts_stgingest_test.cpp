// Tests of the ingest path: every record logged in the order taken and handed to the transfer queue in
// that order with the file it was logged into, in batches of kIngestBatch and at each Flush.
#include "uts_stgingest.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "int64_records.h"
#include "scratch_dir.h"
#include "uts_stgorgthread.h"
#include "uts_stgplayback.h"

namespace {

// A recovery writer, a hand-off and the ingest path on one scratch directory.
class IngestRig {
 public:
  IngestRig()
      : recovery(dir.Path().c_str()),
        handOff(Int64RecordSpec(), dir.Path().c_str()),
        ingest(recovery, handOff, counter) {}
  ~IngestRig() {
    TakeAll();
    if (!terminated) recovery.Terminate();
  }
  // Writes out and closes the recovery files, so that they can be played back.
  void CloseFiles() {
    terminated = true;
    recovery.Terminate();
  }

  // Takes record i: key i % 3, time i, value i.
  void Take(long i) { ingest.Take(i, Int64Field(i % 3), Int64Field(i)); }

  // Every queued record's time, in queue order; frees them.
  std::vector<long> TakeAll() {
    std::vector<long> times;
    std::vector<suts_StgROTransfer::QEntry> batch(kDrainLimit);
    for (long n = handOff.Drain(batch.data()).records; n > 0; n = handOff.Drain(batch.data()).records) {
      for (long i = 0; i < n; ++i) {
        suts_StgROTransfer::QEntry& e = batch[static_cast<size_t>(i)];
        times.push_back(e.time);
        EXPECT_NE(e.ref, nullptr);
        e.key.Free();
        e.value.Free();
      }
    }
    return times;
  }

  ScratchDir dir;
  suts_StgCounter counter;
  suts_StgRecovery recovery;
  suts_StgHandOff handOff;
  suts_StgIngest ingest;
  bool terminated = false;
};

std::vector<long> Times(long first, long count) {
  std::vector<long> times;
  for (long t = first; t < first + count; ++t) times.push_back(t);
  return times;
}

// Nothing reaches the organizer until a batch is full or Flush is called; a full batch goes at once,
// under one hold, and the counter counts what was handed off.
TEST(StgIngestTest, HandsOffWholeBatchesAndWhatFlushLeaves) {
  IngestRig rig;
  for (long i = 0; i < kIngestBatch - 1; ++i) rig.Take(i);
  EXPECT_EQ(rig.handOff.Queued(), 0);
  EXPECT_EQ(rig.ingest.Held(), kIngestBatch - 1);
  EXPECT_EQ(rig.counter.Get(), 0u);
  rig.Take(kIngestBatch - 1);
  EXPECT_EQ(rig.handOff.Queued(), kIngestBatch);
  EXPECT_EQ(rig.ingest.Held(), 0);
  EXPECT_EQ(rig.counter.Get(), static_cast<uint64_t>(kIngestBatch));
  EXPECT_EQ(rig.TakeAll(), Times(0, kIngestBatch));

  for (long i = kIngestBatch; i < kIngestBatch + 3; ++i) rig.Take(i);
  EXPECT_EQ(rig.handOff.Queued(), 0);
  rig.ingest.Flush();
  EXPECT_EQ(rig.handOff.Queued(), 3);
  rig.ingest.Flush();  // nothing held: nothing more
  EXPECT_EQ(rig.handOff.Queued(), 3);
  EXPECT_EQ(rig.counter.Get(), static_cast<uint64_t>(kIngestBatch + 3));
  EXPECT_EQ(rig.TakeAll(), Times(kIngestBatch, 3));
}

// Over several batches and recovery files, the queue and the files hold the records in the order
// taken, each queued record with the reference of the file that holds it.
TEST(StgIngestTest, RecordsKeepTheirOrderOnDiskAndInTheQueue) {
  constexpr long kCount = 2 * kIngestBatch + 17;
  IngestRig rig;
  std::vector<unsigned long> fileOf;
  std::vector<long> queued;
  for (long i = 0; i < kCount; ++i) {
    // The file open when the record is logged holds it (a roll-over follows its last byte).
    fileOf.push_back(rig.recovery.Snapshot().openFile);
    rig.Take(i);
    if (rig.ingest.Held() == 0) {
      std::vector<suts_StgROTransfer::QEntry> batch(kDrainLimit);
      for (long n = rig.handOff.Drain(batch.data()).records; n > 0; n = rig.handOff.Drain(batch.data()).records) {
        for (long j = 0; j < n; ++j) {
          suts_StgROTransfer::QEntry& e = batch[static_cast<size_t>(j)];
          EXPECT_EQ(e.ref->fileNumber, fileOf[static_cast<size_t>(e.time)]) << "record " << e.time;
          queued.push_back(e.time);
          e.key.Free();
          e.value.Free();
        }
      }
    }
  }
  rig.ingest.Flush();
  std::vector<long> rest = rig.TakeAll();
  queued.insert(queued.end(), rest.begin(), rest.end());
  EXPECT_EQ(queued, Times(0, kCount));
  EXPECT_GE(fileOf.back(), 3u);  // the records span several roll-overs

  rig.CloseFiles();
  suts_StgRecoveryPlayback playback(Int64RecordSpec(), rig.dir.Path().c_str());
  std::vector<long> logged;
  suts_StgEntry e;
  while (playback.QNext(e) == 0) {
    logged.push_back(e.time);
    e.key.Free();
    e.value.Free();
  }
  EXPECT_EQ(logged, Times(0, kCount));
}

// Records logged and never handed off are freed with the ingest path (the leak check of the address
// sanitizer build sees any that are not).
TEST(StgIngestTest, HeldRecordsAreFreedWithTheIngestPath) {
  IngestRig rig;
  for (long i = 0; i < 5; ++i) rig.Take(i);
  EXPECT_EQ(rig.ingest.Held(), 5);
}

}  // namespace
