// Tests of the organizer thread's stand-alone pieces: drains of the transfer queue (with read-back from
// real recovery files), the absorption statistics with their report step, and the ship request bounds.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "int64_records.h"
#include "scratch_dir.h"
#include "stderr_capture.h"
#include "uts_stgorgthread.h"
#include "uts_stgrecovery.h"
#include "uts_stgrotransfer.h"
#include "uts_stgwindow.h"

namespace {

// A recovery writer and a transfer queue on one scratch directory, fed as the receiver feeds them.
class TransferRig {
 public:
  TransferRig() : recovery(dir.Path().c_str()), transfer(Spec(), dir.Path().c_str()) {}
  ~TransferRig() { recovery.Terminate(); }

  static const suts_tsspec& Spec() { return Int64RecordSpec(); }

  void Add(long time) {
    sutl_RawBytefield key = Int64Field(time % 3);
    sutl_RawBytefield value = Int64Field(time);
    transfer.Add(*recovery.LogRecord(time, key, value), time, key, value);
  }

  // One drain; returns the times taken and frees their storage; end tells how the drain ended.
  std::vector<long> Drain(suts_StgDrainEnd& end) {
    suts_StgDrain drain = suts_StgDrainTransfer(transfer, batch);
    end = drain.end;
    std::vector<long> times;
    for (long j = 0; j < drain.records; ++j) {
      times.push_back(batch[j].time);
      batch[j].key.Free();
      batch[j].value.Free();
    }
    return times;
  }

  ScratchDir dir;
  suts_StgRecovery recovery;
  suts_StgROTransfer transfer;
  suts_StgROTransfer::QEntry batch[kDrainLimit];
};

std::vector<long> Times(long first, long count) {
  std::vector<long> times;
  for (long t = first; t < first + count; ++t) times.push_back(t);
  return times;
}

TEST(StgDrainTest, QueuedRecordsAreTakenInDrainsOfAtMost1000) {
  TransferRig rig;
  for (long t = 0; t < 2500; ++t) rig.Add(t);
  for (const std::vector<long>& expected : {Times(0, 1000), Times(1000, 1000), Times(2000, 500), Times(0, 0)}) {
    suts_StgDrainEnd end = kDrainTerminated;
    EXPECT_EQ(rig.Drain(end), expected);
    EXPECT_EQ(end, kDrainGoesOn);
  }
}

TEST(StgDrainTest, TerminationEntryEndsTheDrainUncounted) {
  TransferRig rig;
  for (long t = 0; t < 3; ++t) rig.Add(t);
  rig.transfer.AddTermination();
  for (long t = 3; t < 5; ++t) rig.Add(t);
  suts_StgDrainEnd end = kDrainGoesOn;
  EXPECT_EQ(rig.Drain(end), Times(0, 3));
  EXPECT_EQ(end, kDrainTerminated);
  EXPECT_EQ(rig.transfer.Queued(), 2);
  EXPECT_EQ(rig.Drain(end), Times(3, 2));
  EXPECT_EQ(end, kDrainGoesOn);
}

TEST(StgDrainTest, TerminationEntryAloneTakesNothing) {
  TransferRig rig;
  rig.transfer.AddTermination();
  suts_StgDrainEnd end = kDrainGoesOn;
  EXPECT_TRUE(rig.Drain(end).empty());
  EXPECT_EQ(end, kDrainTerminated);
}

// Reports while the step is reached, the step growing tenfold at most once per pass of the loop.
TEST(StgAbsorbReportTest, ReportStepGrowsWithAbsorbedRecords) {
  struct Pass {
    long batch;
    bool reported;
    uint64_t stepAfter;
  };
  std::vector<Pass> passes = {
      {1, true, 1},      {0, false, 1}, {9, true, 1},   {1, true, 10},   // 11 absorbed: step 10
      {5, false, 10},    {9, true, 10}, {10, true, 10}, {0, false, 10},  // 25, then 35
      {1000, true, 100},                                                 // one growth per pass
      {0, false, 1000},
  };
  suts_StgAbsorbReport report;
  report.Start();
  uint64_t absorbed = 0;
  uint64_t sinceReport = 0;
  for (const Pass& pass : passes) {
    absorbed += static_cast<uint64_t>(pass.batch);
    sinceReport += static_cast<uint64_t>(pass.batch);
    report.Count(pass.batch);
    std::string err = StderrOf([&] { report.Report(); });
    if (pass.reported) {
      std::string head = "TOrg: Total recs absorbed " + std::to_string(absorbed) + " delta " +
                         std::to_string(sinceReport) + "  : utime ";
      EXPECT_EQ(err.rfind(head, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
      sinceReport = 0;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(report.reportStep, pass.stepAfter) << "after " << absorbed;
    EXPECT_EQ(report.absorbed, absorbed);
  }
}

TEST(StgShipBoundsTest, OrdinaryRequestLeavesNewestBucketFinalCoversIt) {
  const suts_StgWindowGeometry geometry(60000000);  // buckets of 15 s
  suts_StgShipBounds ordinary = geometry.ShipBounds(1000, kShipOrdinary);
  EXPECT_EQ(ordinary.timeBound, 15000000000u);
  EXPECT_EQ(ordinary.bucket, 999u);
  suts_StgShipBounds final = geometry.ShipBounds(1000, kShipFinal);
  EXPECT_EQ(final.timeBound, 15015000000u);
  EXPECT_EQ(final.bucket, 1000u);
}

}  // namespace
