// The transfer queue with a real recovery writer in a temporary directory: records come out in the
// order they were added with the reference of the file they were logged into, at most 1000 stay in
// memory, older ones are read back from the files, and removed files do not throw the read-back out
// of step. Every operation of the fixture ends with the queue's own invariant check.
#include "uts_stgrotransfer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "stderr_capture.h"
#include "uts_stgmetrics.h"
#include "uts_stgrecovery.h"
#include "uts_tsspec.h"

namespace {

constexpr long kLimit = kTransferMemoryLimit;

// Record i: a string key (sometimes over 12 bytes, so on the heap), time i, value int64 i and a note.
std::string KeyOf(long i) {
  return i % 3 == 0 ? "k" + std::to_string(i % 5) : "long-series-key-" + std::to_string(i % 5);
}
std::string NoteOf(long i) { return i % 2 == 0 ? "n" : "a note longer than twelve bytes " + std::to_string(i); }

sutl_RawBytefield StoredString(const std::string& text) {
  sutl_RawBytefield f{};
  f.Allocate(static_cast<int32_t>(text.size() + 1));
  memcpy(f.Data(), text.c_str(), text.size() + 1);
  return f;
}

sutl_RawBytefield ValueOf(long i) {
  std::string note = NoteOf(i);
  sutl_RawBytefield f{};
  f.Allocate(static_cast<int32_t>(8 + note.size() + 1));
  int64_t n = i;
  memcpy(f.Data(), &n, 8);
  memcpy(f.Data() + 8, note.c_str(), note.size() + 1);
  return f;
}

class TransferQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(spec.Init(dir.WriteFile("spec", "t string64 key int64 n string64 note\n").c_str()), kSpecLoaded);
    recoveryDir = dir.MakeSubdir("rec");
    writer = std::make_unique<suts_StgRecovery>(recoveryDir.c_str());
    queue = std::make_unique<suts_StgROTransfer>(spec, recoveryDir.c_str());
  }
  void TearDown() override {
    queue.reset();
    if (writer) writer->Terminate();
    writer.reset();
    spec.Clear();
  }

  // Logs record refs.size() and adds it, as the receiver does.
  void AddNext() {
    long i = static_cast<long>(refs.size());
    sutl_RawBytefield key = StoredString(KeyOf(i));
    sutl_RawBytefield value = ValueOf(i);
    suts_StgRecoveryFile* ref = writer->LogRecord(i, key, value);
    refs.push_back(ref);
    files.push_back(suts_StgRecovery::FileNumberOf(ref));
    queue->Add(*ref, i, key, value);
    queue->CheckInvariants();
  }
  void AddRecords(long n) {
    for (long k = 0; k < n; ++k) AddNext();
  }
  // Logs the next n records, then adds them with one AddBatch, as the receiver hands off a frame.
  void AddLoggedBatch(long n) {
    std::vector<suts_StgROTransfer::Logged> batch;
    for (long k = 0; k < n; ++k) {
      long i = static_cast<long>(refs.size());
      sutl_RawBytefield key = StoredString(KeyOf(i));
      sutl_RawBytefield value = ValueOf(i);
      suts_StgRecoveryFile* ref = writer->LogRecord(i, key, value);
      refs.push_back(ref);
      files.push_back(suts_StgRecovery::FileNumberOf(ref));
      batch.push_back(suts_StgROTransfer::JustLogged(*ref, i, key, value));
    }
    queue->AddBatch(batch.data(), n);
    queue->CheckInvariants();
  }

  // Takes the next record, checks that it is record `taken` with its reference, frees it, and confirms
  // it to the writer when `confirm` (the shipper's Mark, which removes fully confirmed closed files).
  void TakeAndCheck(bool confirm = false) {
    ASSERT_GT(queue->Queued(), 0);
    suts_StgROTransfer::QEntry e = queue->Get();
    queue->CheckInvariants();
    long i = taken++;
    EXPECT_EQ(e.time, i);
    EXPECT_EQ(e.ref, refs[i]) << "record " << i;
    ASSERT_EQ(e.key.length, static_cast<int32_t>(KeyOf(i).size() + 1)) << "record " << i;
    EXPECT_STREQ(reinterpret_cast<const char*>(e.key.Data()), KeyOf(i).c_str());
    sutl_RawBytefield expected = ValueOf(i);
    ASSERT_EQ(e.value.length, expected.length) << "record " << i;
    EXPECT_EQ(memcmp(e.value.Data(), expected.Data(), expected.length), 0) << "record " << i;
    expected.Free();
    e.key.Free();
    e.value.Free();
    if (confirm) writer->Mark(e.ref);
  }
  // The organizer's batch: up to 1000 records while any are queued.
  void Drain(bool confirm = false) {
    for (long k = 0; k < kLimit && queue->Queued() > 0; ++k) TakeAndCheck(confirm);
  }
  long DistinctFilesFrom(long first) const {
    return static_cast<long>(std::set<unsigned long>(files.begin() + first, files.end()).size());
  }

  ScratchDir dir;
  suts_tsspec spec{};
  std::string recoveryDir;
  std::unique_ptr<suts_StgRecovery> writer;
  std::unique_ptr<suts_StgROTransfer> queue;
  std::vector<void*> refs;           // reference of record i
  std::vector<unsigned long> files;  // file number of record i
  long taken = 0;
};

TEST_F(TransferQueue, ThousandRecordsStayInMemory) {
  const uint64_t readBackBefore = suts_stgMetrics.organizer.recordsReadBack.Get();
  AddRecords(kLimit);
  EXPECT_EQ(queue->Queued(), kLimit);
  EXPECT_EQ(queue->TEST_Trail(), kLimit);
  while (queue->Queued() > 0) TakeAndCheck();
  EXPECT_EQ(suts_stgMetrics.organizer.recordsReadBack.Get(), readBackBefore);  // every one taken from memory
  EXPECT_EQ(queue->TEST_Trail(), kLimit);  // taken from memory, not yet passed by the read-back
}

TEST_F(TransferQueue, OldestOf1001IsReadBackWithTheOldestRunsReference) {
  const uint64_t readBackBefore = suts_stgMetrics.organizer.recordsReadBack.Get();
  AddRecords(kLimit + 1);
  EXPECT_EQ(queue->Queued(), kLimit + 1);
  EXPECT_EQ(queue->TEST_Trail(), kLimit + 1);
  TakeAndCheck();  // record 0, from the file
  EXPECT_EQ(suts_stgMetrics.organizer.recordsReadBack.Get(), readBackBefore + 1);
  EXPECT_EQ(queue->TEST_Trail(), kLimit);
  while (queue->Queued() > 0) TakeAndCheck();
  EXPECT_EQ(suts_stgMetrics.organizer.recordsReadBack.Get(), readBackBefore + 1);  // the rest from memory
  EXPECT_EQ(taken, kLimit + 1);
}

// A queue built with a wider memory limit: exactly that many waiting records stay in memory, and the
// one beyond it is the only one read back.
class TransferQueueLimits : public TransferQueue, public ::testing::WithParamInterface<long> {};

TEST_P(TransferQueueLimits, KeepsTheLimitInMemoryAndReadsBackTheRest) {
  const long limit = GetParam();
  queue = std::make_unique<suts_StgROTransfer>(spec, recoveryDir.c_str(), limit);
  EXPECT_EQ(queue->MemoryLimit(), limit);
  const uint64_t readBackBefore = suts_stgMetrics.organizer.recordsReadBack.Get();
  AddRecords(limit);
  while (queue->Queued() > 0) TakeAndCheck();
  EXPECT_EQ(suts_stgMetrics.organizer.recordsReadBack.Get(), readBackBefore);
  EXPECT_EQ(queue->TEST_Trail(), limit);

  AddRecords(limit + 1);
  TakeAndCheck();  // the oldest, from the file
  EXPECT_EQ(suts_stgMetrics.organizer.recordsReadBack.Get(), readBackBefore + 1);
  while (queue->Queued() > 0) TakeAndCheck();
  EXPECT_EQ(suts_stgMetrics.organizer.recordsReadBack.Get(), readBackBefore + 1);
  EXPECT_EQ(taken, 2 * limit + 1);
}

INSTANTIATE_TEST_SUITE_P(, TransferQueueLimits, ::testing::Values(kLimit, kLimit + 1, 3 * kLimit + 7));

// The stager's pairing: a writer with the stager's block and a queue with the stager's limit. Every
// record read back lies wholly in the file system although the writer holds up to a block unwritten,
// and the records come back in order with their references.
TEST_F(TransferQueue, StagersBlockAndLimitReadBackWhatIsOnDisk) {
  queue.reset();
  writer->Terminate();
  recoveryDir = dir.MakeSubdir("stager-rec");
  writer = std::make_unique<suts_StgRecovery>(recoveryDir.c_str(), kNoSyncInterval, kRecoveryWriteBlockSize);
  queue = std::make_unique<suts_StgROTransfer>(spec, recoveryDir.c_str(), kStagerTransferMemoryLimit);
  refs.clear();
  files.clear();
  const uint64_t readBackBefore = suts_stgMetrics.organizer.recordsReadBack.Get();
  for (long b = 0; b < kStagerTransferMemoryLimit / kLimit + 3; ++b) AddLoggedBatch(kLimit);
  EXPECT_GT(writer->Snapshot().bufferedBytes, 0u);
  while (queue->Queued() > 0) Drain();
  EXPECT_EQ(suts_stgMetrics.organizer.recordsReadBack.Get() - readBackBefore,
            static_cast<uint64_t>(static_cast<long>(refs.size()) - kStagerTransferMemoryLimit));
  EXPECT_EQ(taken, static_cast<long>(refs.size()));
}

// The read-back in two halves: TakeFromDisk takes only records that are not in memory, at most the
// number asked for, and ReadTaken gives them in order with their references, as Get would.
TEST_F(TransferQueue, RecordsTakenFromDiskAreReadLaterInOrder) {
  AddRecords(2 * kLimit + 500);  // runs over several files
  const uint64_t readBackBefore = suts_stgMetrics.organizer.recordsReadBack.Get();
  const struct {
    long asked;
    long taken;  // the oldest 1500 records are only on disk, and each step adds one more
  } steps[] = {{700, 700}, {1000, 801}, {1000, 1}};
  for (const auto& step : steps) {
    const long n = queue->TakeFromDisk(step.asked);
    ASSERT_EQ(n, step.taken) << step.asked;
    std::vector<suts_StgROTransfer::QEntry> out(static_cast<size_t>(std::max(n, 1L)));
    AddNext();  // the main thread goes on adding before the records are read
    queue->ReadTaken(out.data(), n);
    queue->CheckInvariants();
    for (long k = 0; k < n; ++k) {
      suts_StgROTransfer::QEntry& e = out[static_cast<size_t>(k)];
      const long i = taken++;
      EXPECT_EQ(e.time, i);
      EXPECT_EQ(e.ref, refs[static_cast<size_t>(i)]) << "record " << i;
      EXPECT_STREQ(reinterpret_cast<const char*>(e.key.Data()), KeyOf(i).c_str()) << "record " << i;
      e.key.Free();
      e.value.Free();
    }
  }
  EXPECT_EQ(suts_stgMetrics.organizer.recordsReadBack.Get() - readBackBefore, 1502u);
  EXPECT_EQ(queue->TakeFromDisk(kLimit), 1);  // the last step's record: the limit is in memory again
  std::vector<suts_StgROTransfer::QEntry> last(1);
  queue->ReadTaken(last.data(), 1);
  EXPECT_EQ(last[0].time, taken++);
  last[0].key.Free();
  last[0].value.Free();
  EXPECT_EQ(queue->TakeFromDisk(kLimit), 0);
  while (queue->Queued() > 0) TakeAndCheck();
  EXPECT_EQ(taken, 2 * kLimit + 500 + 3);
}

TEST_F(TransferQueue, LimitBelowTheLeastIsAnInternalError) {
  EXPECT_EXIT(suts_StgROTransfer(spec, recoveryDir.c_str(), kLimit - 1), ::testing::KilledBySignal(SIGINT),
              "ERROR, transfer queue memory limit below its least value.");
}

TEST_F(TransferQueue, OrganizerTakingEveryRecordKeepsTrailAtTheLimit) {
  for (long i = 0; i < 3 * kLimit; ++i) {
    AddNext();
    TakeAndCheck();
    ASSERT_EQ(queue->TEST_Trail(), std::min(i + 1, kLimit));
    ASSERT_EQ(queue->Queued(), 0);
  }
  // The runs cover exactly the files of the last 1000 records.
  EXPECT_EQ(queue->TEST_RunCount(), DistinctFilesFrom(2 * kLimit));
  // The read-back is in step: records left waiting longer than the limit still come back right.
  AddRecords(kLimit + 500);
  while (queue->Queued() > 0) Drain();
  EXPECT_EQ(taken, 4 * kLimit + 500);
}

TEST_F(TransferQueue, DrainsTakeRecordsFromDiskThenFromMemory) {
  AddRecords(2500);
  Drain();  // 1000 from the files
  AddRecords(300);
  Drain();  // 500 from the files, then 500 from memory
  AddRecords(300);
  while (queue->Queued() > 0) Drain();
  EXPECT_EQ(taken, 3100);
}

TEST_F(TransferQueue, EachRollOverStartsARun) {
  AddRecords(kLimit);
  long fileCount = DistinctFilesFrom(0);
  ASSERT_GE(fileCount, 3);  // the records span several roll-overs
  EXPECT_EQ(queue->TEST_RunCount(), fileCount);
  // More than one block of 8 runs, consumed across block boundaries.
  AddRecords(8 * kLimit);
  EXPECT_EQ(queue->TEST_RunCount(), DistinctFilesFrom(0));
  EXPECT_GT(queue->TEST_RunCount(), 8);
  while (queue->Queued() > 0) Drain();
  EXPECT_EQ(queue->TEST_RunCount(), DistinctFilesFrom(8 * kLimit));
}

// Batches logged in full before they are added: each record keeps the file and index it was logged at,
// across roll-overs inside a batch, whether the organizer keeps up or lags so far that records come
// back from the files.
class TransferQueueBatches : public TransferQueue, public ::testing::WithParamInterface<long> {};

TEST_P(TransferQueueBatches, RecordsComeBackInOrderFromMemoryAndFiles) {
  const long batchSize = GetParam();
  while (refs.size() < static_cast<size_t>(3 * kLimit)) {
    AddLoggedBatch(batchSize);
    Drain();
  }
  EXPECT_EQ(queue->TEST_RunCount(), DistinctFilesFrom(static_cast<long>(refs.size()) - queue->TEST_Trail()));
  while (queue->Queued() <= 2 * kLimit) AddLoggedBatch(batchSize);  // the organizer falls behind
  EXPECT_GE(DistinctFilesFrom(taken), 2);                           // a roll-over among the waiting records
  while (queue->Queued() > 0) Drain();
  EXPECT_EQ(taken, static_cast<long>(refs.size()));
}

INSTANTIATE_TEST_SUITE_P(, TransferQueueBatches, ::testing::Values(1L, 97L, 256L, 1500L));

class TransferQueueTermination : public TransferQueue, public ::testing::WithParamInterface<long> {};

TEST_P(TransferQueueTermination, TerminationEntryComesLast) {
  long count = GetParam();
  AddRecords(count);
  queue->AddTermination();
  queue->CheckInvariants();
  for (long k = 0; k < count; ++k) TakeAndCheck();
  ASSERT_EQ(queue->Queued(), 1);
  suts_StgROTransfer::QEntry end = queue->Get();
  queue->CheckInvariants();
  EXPECT_EQ(end.ref, nullptr);
  EXPECT_EQ(end.time, suts_StgROTransfer::kTerminationTime);
  EXPECT_EQ(end.key.length, 0);
  EXPECT_EQ(end.value.length, 0);
  EXPECT_EQ(queue->Queued(), 0);
}

// In memory only, and behind records that are read back from the files.
INSTANTIATE_TEST_SUITE_P(, TransferQueueTermination, ::testing::Values(5L, 1500L));

// Files whose records were all taken and confirmed are removed by the writer while they still lie ahead
// of the read-back. The read-back passes over them; the records left waiting still come back in order.
struct RemovedFilesCase {
  const char* label;
  // Records taken (and confirmed) as they arrive: up to the end of file F2 exactly, or many files.
  bool stopAtEndOfSecondFile;
  // F2's name stays listed after the file is gone, as when the last confirmation removes it between a
  // playback's scan of the directory and its open.
  bool nameOutlivesSecondFile;
};

class TransferQueueRemovedFiles : public TransferQueue, public ::testing::WithParamInterface<RemovedFilesCase> {};

TEST_P(TransferQueueRemovedFiles, ReadBackStaysInStep) {
  // Take and confirm every record as it arrives until the stopping point.
  for (bool stop = false; !stop;) {
    AddNext();
    TakeAndCheck(true);
    long last = static_cast<long>(refs.size()) - 1;
    stop = GetParam().stopAtEndOfSecondFile ? files[last] == 2 && writer->Snapshot().openFile == 3 : last == 4 * kLimit;
  }
  if (GetParam().nameOutlivesSecondFile) {
    ASSERT_EQ(symlink(dir.File("nowhere").c_str(), (recoveryDir + "/F2").c_str()), 0);
  }
  // The files of the oldest records not yet passed by the read-back are gone.
  EXPECT_LT(files[refs.size() - queue->TEST_Trail()],
            static_cast<unsigned long>(suts_Recovery_LowestRecovFileIndex(recoveryDir.c_str(), 0)));
  // Nothing is taken any more: the organizer lags far behind, and the read-back has to deliver.
  for (long k = 0; k < 3 * kLimit; ++k) {
    AddNext();
    ASSERT_GE(queue->TEST_Trail(), queue->Queued());
  }
  while (queue->Queued() > 0) {
    Drain();
  }
  EXPECT_EQ(taken, static_cast<long>(refs.size()));
}

INSTANTIATE_TEST_SUITE_P(, TransferQueueRemovedFiles,
                         ::testing::Values(RemovedFilesCase{"OrganizerStoppedAtAFileEnd", true, false},
                                           RemovedFilesCase{"RemovedWhileListed", true, true},
                                           RemovedFilesCase{"ManyFilesRemoved", false, false}),
                         [](const ::testing::TestParamInfo<RemovedFilesCase>& row) { return row.param.label; });

// Random traffic in phases. While the organizer keeps up it drains often and the shipper confirms soon
// after, so files are removed while they still lie ahead of the read-back; while it lags, thousands of
// records wait and come back from the files. Records arrive singly and in batches of every size, drains
// have every length, and every record comes back in order with its file's reference.
TEST_F(TransferQueue, RandomTrafficKeepsTheInvariantsAndTheOrder) {
  std::mt19937 rng(18);
  auto below = [&rng](long n) { return static_cast<long>(rng() % static_cast<unsigned long>(n)); };
  long confirmed = 0;  // records confirmed to the writer, oldest first: the shipper lags behind the drains
  for (int step = 0; step < 4000; ++step) {
    const bool keepingUp = (step / 1000) % 2 == 0;
    const long choice = below(8);
    if (choice < 3) {
      if (below(4) == 0) {
        AddLoggedBatch(1 + below(300));
      } else {
        AddNext();
      }
    } else if (choice < (keepingUp ? 7 : 4) || queue->Queued() > 6 * kLimit) {
      const long n = 1 + below(keepingUp ? kLimit : 50);
      for (long k = 0; k < n && queue->Queued() > 0; ++k) TakeAndCheck();
    } else {
      for (long n = below(keepingUp ? 2 * kLimit : 200); n > 0 && confirmed < taken; --n) {
        writer->Mark(refs[static_cast<size_t>(confirmed++)]);
      }
    }
  }
  while (queue->Queued() > 0) Drain();
  EXPECT_EQ(taken, static_cast<long>(refs.size()));
}

TEST_F(TransferQueue, FileGoneAfterTheCheckIsCountedOffAndThePlaybackRebuilt) {
  // F2 is removed; an empty F2 stands in for the moment between the read-back's check of the file and the
  // playback's move, when the shipper's last confirmation removes it.
  for (bool done = false; !done;) {
    AddNext();
    TakeAndCheck(true);
    done = files.back() == 2 && writer->Snapshot().openFile == 3;
  }
  ASSERT_EQ(suts_Recovery_LowestRecovFileIndex(recoveryDir.c_str(), 1), 3);
  dir.WriteFile("rec/F2", "");
  // The playback passes the stand-in and reads the first record of F3, one beyond the oldest trail
  // record once F2's runs are counted off: it ends there.
  bool ended = false;
  for (long k = 0; k < 2 * kLimit && !ended; ++k) {
    AddNext();
    ended = queue->TEST_PlaybackEnded();
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(queue->TEST_PlaybackFile(), 3u);
  AddRecords(2 * kLimit);  // a rebuilt playback delivers the waiting records from F3 on
  while (queue->Queued() > 0) Drain();
  EXPECT_EQ(taken, static_cast<long>(refs.size()));
}

TEST_F(TransferQueue, DestroyedWithEntriesInMemoryAndOnDisk) {
  // The address sanitizer's leak check sees any storage the destructor misses.
  AddRecords(2 * kLimit);
  TakeAndCheck();
  // Above the limit: kLimit of them in memory (invariant 2, checked by TakeAndCheck), the rest on disk.
  EXPECT_EQ(queue->Queued(), 2 * kLimit - 1);
}

// A read-back whose playback found no file at first: until a waiting record has to come from disk the
// records are passed by counting; then the playback is rebuilt and delivers it.
class TransferQueueWithoutPlayback : public TransferQueue {
 protected:
  void SetUp() override {
    ASSERT_EQ(spec.Init(dir.WriteFile("spec", "t string64 key int64 n string64 note\n").c_str()), kSpecLoaded);
    recoveryDir = dir.MakeSubdir("rec");
    EXPECT_EQ(StderrOf([&] { queue = std::make_unique<suts_StgROTransfer>(spec, recoveryDir.c_str()); }),
              " Playback info, only keyfile, no uncovered data,  in " + recoveryDir + " \n");
    EXPECT_TRUE(queue->TEST_PlaybackEnded());
    writer = std::make_unique<suts_StgRecovery>(recoveryDir.c_str());
  }
};

TEST_F(TransferQueueWithoutPlayback, CountsStayConsistentAndThePlaybackIsRebuiltWhenNeeded) {
  for (long i = 0; i < 2 * kLimit; ++i) {
    AddNext();
    TakeAndCheck();
    ASSERT_EQ(queue->TEST_Trail(), std::min(i + 1, kLimit));
  }
  EXPECT_EQ(queue->TEST_RunCount(), DistinctFilesFrom(kLimit));
  AddRecords(kLimit + 200);
  while (queue->Queued() > 0) Drain();  // the first 200 from a rebuilt playback
  EXPECT_FALSE(queue->TEST_PlaybackEnded());
  EXPECT_EQ(taken, 3 * kLimit + 200);
}

TEST_F(TransferQueue, WaitingRecordLostFromTheFilesIsAnInternalError) {
  AddRecords(kLimit + 1);
  // Empty every closed file: the waiting records read back from them are gone.
  for (unsigned long f = 1; f < writer->Snapshot().openFile; ++f) {
    ASSERT_EQ(truncate((recoveryDir + "/F" + std::to_string(f)).c_str(), 0), 0);
  }
  EXPECT_EXIT(queue->Get(), ::testing::KilledBySignal(SIGINT), "ERROR, recovery read failed!");
}

}  // namespace
