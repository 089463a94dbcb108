// The hand-off with real threads: a main thread logs and queues records while the organizer thread
// drains, reading the oldest back from the recovery files after releasing the mutex. Every record
// arrives once, in order, with the reference of the file that holds it, and nothing races (run under
// the thread sanitizer).
#include "uts_stghandoff.h"

#include <string.h>

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "int64_records.h"
#include "scratch_dir.h"
#include "uts_stgingest.h"
#include "uts_stgmetrics.h"
#include "uts_stgorgthread.h"
#include "uts_stgrecovery.h"

namespace {

TEST(StgHandOffThreads, ReadBackOutsideTheLockKeepsOrderAndReferences) {
  constexpr long kAhead = 3 * kTransferMemoryLimit;  // queued before the organizer starts: read back
  constexpr long kCount = 100 * kTransferMemoryLimit;
  ScratchDir dir;
  suts_StgRecovery recovery(dir.Path().c_str());
  suts_StgHandOff handOff(Int64RecordSpec(), dir.Path().c_str(), kTransferMemoryLimit);
  suts_StgCounter counter;
  std::vector<unsigned long> fileOf(kCount);  // written before record i is queued, read after it is taken
  const uint64_t readBackBefore = suts_stgMetrics.organizer.recordsReadBack.Get();

  std::promise<void> aheadQueued;
  std::thread mainThread([&] {
    suts_StgIngest ingest(recovery, handOff, counter);
    for (long i = 0; i < kCount; ++i) {
      fileOf[static_cast<size_t>(i)] = recovery.Snapshot().openFile;
      ingest.Take(i, Int64Field(i % 7), Int64Field(i));
      if (i + 1 == kAhead) aheadQueued.set_value();
    }
    ingest.Flush();
    handOff.EnqueueTermination();
  });

  aheadQueued.get_future().wait();
  std::vector<suts_StgROTransfer::QEntry> batch(kDrainLimit);
  long next = 0;
  bool terminated = false;
  while (!terminated) {
    const suts_StgDrain drain = handOff.WaitAndDrain(batch.data());
    for (long j = 0; j < drain.records; ++j) {
      suts_StgROTransfer::QEntry& e = batch[static_cast<size_t>(j)];
      // EXPECT only: the main thread must be joined whatever fails.
      EXPECT_EQ(e.time, next) << "out of order";
      EXPECT_TRUE(e.ref != nullptr && e.ref->fileNumber == fileOf[static_cast<size_t>(next)]) << "record " << next;
      int64_t value = -1;
      if (e.value.length == static_cast<int32_t>(sizeof value)) memcpy(&value, e.value.Data(), sizeof value);
      EXPECT_EQ(value, next);
      e.key.Free();
      e.value.Free();
      ++next;
    }
    handOff.CheckInvariants();
    terminated = drain.end == kDrainTerminated;
  }
  mainThread.join();
  EXPECT_EQ(next, kCount);
  EXPECT_EQ(handOff.Queued(), 0);
  EXPECT_GE(suts_stgMetrics.organizer.recordsReadBack.Get() - readBackBefore,
            static_cast<uint64_t>(kAhead - kTransferMemoryLimit));
  recovery.Terminate();
}

}  // namespace
