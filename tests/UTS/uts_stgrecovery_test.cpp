// Tests of the recovery writer on one thread: the directory naming rule, the exact bytes of logged
// records, where roll-over happens, block writes, the threshold and backlog, Mark and Terminate, and the
// reports of failed writes, creations and removals.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery_bytes.h"
#include "scratch_dir.h"
#include "stderr_capture.h"
#include "utl_sys.h"
#include "uts_recoveryformat.h"
#include "uts_stgmetrics.h"
#include "uts_stgrecovery.h"

namespace {

// A failing stat of whatever cause counts as absent, so a false result does not tell a missing
// file from an unreachable one.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Returns -1 when stat fails, so comparing the result with 0 proves both that the file exists and
// that it is empty.
long SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Copies the bytes as they are and adds no terminator, so tests that need a string key append the
// '\0' themselves. The returned field holds the storage from Allocate, which is given back with
// Free.
sutl_RawBytefield Bytes(const std::string& bytes) {
  sutl_RawBytefield field;
  field.Allocate(static_cast<int32_t>(bytes.size()));
  memcpy(field.Data(), bytes.data(), bytes.size());
  return field;
}

// Bytes of a logged record before its key: the time stamp and the value length.
constexpr int kRecordHeadBytes = kTimeStampBytes + kRecoveryValueLengthBytes;

// Logs one record of exactly size bytes (size >= kRecordHeadBytes: an empty key and a value of the
// rest) and returns its recovery file reference.
void* WriteRecord(suts_StgRecovery& writer, int size) {
  sutl_RawBytefield key = Bytes("");
  sutl_RawBytefield value = Bytes(std::string(static_cast<size_t>(size - kRecordHeadBytes), '\x5a'));
  void* ref = writer.LogRecord(0, key, value);
  key.Free();
  value.Free();
  return ref;
}

// The writer's status lines, as PrintStatus writes them.
std::string StatusOf(suts_StgRecovery& writer) {
  return StderrOf([&] { writer.PrintStatus(); });
}

// The result is the lowest number strictly above the given one, or 0 when there is none. F0 is an
// accepted name, yet it cannot be found this way, since the search from 0 starts above it.
TEST(RecoveryDirectoryTest, AcceptsKeyFileAndDotNamesAndFindsLowestAboveAfter) {
  ScratchDir dir;
  dir.WriteFile("KeyFile", "k");
  dir.WriteFile(".hidden", "h");
  EXPECT_EQ(suts_Recovery_LowestRecovFileIndex(dir.Path().c_str(), 0), 0);
  for (const char* name : {"F9", "F2", "F5", "F0"}) dir.WriteFile(name, "");
  struct Case {
    int after;
    int expected;
  } cases[] = {{0, 2}, {2, 5}, {4, 5}, {5, 9}, {9, 0}, {100, 0}};
  // For example, 4 is not a file here and still leads to 5, while 9 is the highest number present
  // and gives 0.
  for (const Case& c : cases) {
    EXPECT_EQ(suts_Recovery_LowestRecovFileIndex(dir.Path().c_str(), c.after), c.expected) << "after " << c.after;
  }
}

TEST(RecoveryDirectoryTest, ScanSkipsTheKeyFileAndDotNamesOnly) {
  struct Case {
    const char* name;
    bool skipped;
  } cases[] = {{".", true},         {"..", true},       {".hidden", true}, {"KeyFile", true}, {"F1", false},
               {"KeyFile2", false}, {"keyfile", false}, {"KeyFil", false}, {"x.", false},     {"F", false}};
  for (const Case& c : cases) EXPECT_EQ(suts_RecoveryScanSkips(c.name), c.skipped) << c.name;
}

TEST(RecoveryDirectoryDeathTest, IllegalNamesAbort) {
  // The names fail in different ways: no leading F, a letter after the digits, no digits, a sign,
  // and a number too large for a 32-bit int.
  for (const char* name : {"notes", "F12a", "F", "F-1", "F99999999999"}) {
    ScratchDir dir;
    dir.WriteFile("KeyFile", "");
    dir.WriteFile(name, "");
    // The anchors require the message to be the whole error output. A new directory for each name
    // makes sure that the name under test is the one that caused the abort.
    EXPECT_EXIT(suts_Recovery_LowestRecovFileIndex(dir.Path().c_str(), 0), ::testing::KilledBySignal(SIGABRT),
                "^Illegal name in recovery directory!\n$")
        << name;
  }
}

TEST(RecoveryDirectoryDeathTest, MissingDirectoryAborts) {
  ScratchDir dir;
  std::string missing = dir.File("absent");
  EXPECT_EXIT(suts_Recovery_LowestRecovFileIndex(missing.c_str(), 0), ::testing::KilledBySignal(SIGABRT),
              "Recovery directory open failed: ");
}

TEST(RecoveryWriterDeathTest, RefusesDirectoryHoldingARecoveryFile) {
  ScratchDir dir;
  dir.WriteFile("KeyFile", "");
  dir.WriteFile("F3", "");
  // A failed internal assertion ends the process with SIGINT, whereas the directory scan's own
  // errors end it with SIGABRT. The expected signal therefore tells which check fired.
  EXPECT_EXIT(suts_StgRecovery writer(dir.Path().c_str()), ::testing::KilledBySignal(SIGINT),
              "Internal Error \\(Assert Failure\\): ERROR, Recovery directory not empty!\n");
}

TEST(RecoveryWriterTest, StartsWithEmptyF1InADirectoryHoldingKeyFileAndDotNames) {
  ScratchDir dir;
  dir.WriteFile("KeyFile", "k");
  dir.WriteFile(".lock", "");
  suts_StgRecovery writer(dir.Path().c_str());
  EXPECT_EQ(SizeOf(dir.File("F1")), 0);
  const suts_StgRecoveryStats stats = writer.Snapshot();
  EXPECT_EQ(stats.openFile, 1u);
  EXPECT_EQ(stats.rollOverThreshold, kRecoveryInitialThreshold);
  EXPECT_EQ(stats.files, 1);
  EXPECT_EQ(stats.oldestFile, 1u);
  EXPECT_EQ(stats.newestFile, 1u);
  EXPECT_EQ(stats.unconfirmed, 0u);
  EXPECT_EQ(stats.backlogBytes, 0u);
  EXPECT_EQ(stats.bytesWritten, 0u);
  EXPECT_EQ(stats.bufferedBytes, 0u);
  EXPECT_EQ(StatusOf(writer), " F1 Elements: 0 Committed: 0 \n");
  writer.Terminate();
  EXPECT_FALSE(Exists(dir.File("F1")));
  EXPECT_TRUE(Exists(dir.File("KeyFile")));
}

TEST(RecoveryWriterTest, LogRecordWritesTimeValueLengthKeyAndValueInHostOrder) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  std::string value1 = HostBytes<int32_t>(7) + HostBytes<double>(2.5);
  std::string key2 = std::string("a-key-longer-than-twelve") + '\0';  // heap key
  std::string value2 = HostBytes<int64_t>(-3);
  sutl_RawBytefield k1 = Bytes(std::string("abc") + '\0'), v1 = Bytes(value1);
  sutl_RawBytefield k2 = Bytes(key2), v2 = Bytes(value2), empty = Bytes("");
  void* ref1 = writer.LogRecord(1000, k1, v1);
  void* ref2 = writer.LogRecord(-5, k2, v2);
  void* ref3 = writer.LogRecord(1, k1, empty);
  EXPECT_EQ(suts_StgRecovery::FileNumberOf(ref1), 1u);
  EXPECT_EQ(ref2, ref1);
  EXPECT_EQ(ref3, ref1);
  EXPECT_EQ(writer.Snapshot().unconfirmed, 3u);
  EXPECT_EQ(StatusOf(writer), " F1 Elements: 3 Committed: 0 \n");
  writer.Terminate();

  std::string expected = HostBytes<int64_t>(1000) + HostBytes<int32_t>(12) + "abc" + '\0' + value1 +
                         HostBytes<int64_t>(-5) + HostBytes<int32_t>(8) + key2 + value2 + HostBytes<int64_t>(1) +
                         HostBytes<int32_t>(0) + "abc" + '\0';
  EXPECT_EQ(expected.size(), 12u + 4 + 12 + 12 + 25 + 8 + 12 + 4);
  // Little-endian target: the time stamp 1000 is e8 03 00 ...
  EXPECT_EQ(static_cast<unsigned char>(expected[0]), 0xe8);
  EXPECT_EQ(static_cast<unsigned char>(expected[1]), 0x03);
  std::string f1(static_cast<size_t>(SizeOf(dir.File("F1"))), '\0');
  int fd = open(dir.File("F1").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(read(fd, f1.data(), f1.size()), static_cast<ssize_t>(f1.size()));
  close(fd);
  EXPECT_EQ(f1, expected);
  k1.Free();
  v1.Free();
  k2.Free();
  v2.Free();
}

// Records of 1000 bytes: the twelfth ends at 12000 bytes with 8192 written and 3808 buffered, so it
// does not roll over although written plus buffered exceeds the threshold; the thirteenth causes the
// third block write and rolls over at its end.
TEST(RecoveryWriterTest, RollsOverAtFirstRecordEndAfterThirdBlock) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  for (int i = 0; i < 12; ++i) WriteRecord(writer, 1000);
  suts_StgRecoveryStats stats = writer.Snapshot();
  EXPECT_EQ(stats.bytesWritten, 8192u);
  EXPECT_EQ(stats.bufferedBytes, 12000u - 8192u);
  EXPECT_EQ(SizeOf(dir.File("F1")), 8192);
  EXPECT_FALSE(Exists(dir.File("F2")));

  WriteRecord(writer, 1000);
  EXPECT_EQ(SizeOf(dir.File("F1")), 13000);
  EXPECT_EQ(SizeOf(dir.File("F2")), 0);
  stats = writer.Snapshot();
  EXPECT_EQ(stats.openFile, 2u);
  EXPECT_EQ(stats.bytesWritten, 0u);
  EXPECT_EQ(stats.bufferedBytes, 0u);
  // F1 closed with its 13 records and its 13000 bytes in the backlog; the open F2 is the newest.
  EXPECT_EQ(stats.backlogBytes, 13000u);
  EXPECT_EQ(stats.files, 2);
  EXPECT_EQ(stats.oldestFile, 1u);
  EXPECT_EQ(stats.newestFile, 2u);
  EXPECT_EQ(stats.unconfirmed, 13u);
  EXPECT_EQ(StatusOf(writer), " F1 Elements: 13 Committed: 0 \n F2 Elements: 0 Committed: 0 \n");
  writer.Terminate();
}

TEST(RecoveryWriterTest, EmptyRecordEndRollsOverAndMidRecordBlocksDoNot) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  writer.TEST_CountRecord();
  std::vector<unsigned char> bytes(3 * kRecoveryBlockSize, 1);
  writer.AsyncWrite(bytes.data(), static_cast<int>(bytes.size()), 0);
  EXPECT_EQ(writer.Snapshot().bytesWritten, 3u * kRecoveryBlockSize);
  EXPECT_FALSE(Exists(dir.File("F2")));
  writer.AsyncWrite(bytes.data(), 0, 1);
  EXPECT_EQ(SizeOf(dir.File("F1")), 3 * kRecoveryBlockSize);
  EXPECT_TRUE(Exists(dir.File("F2")));
  writer.Terminate();
}

// A writer with a larger block writes only whole blocks of its size while the file is open, keeps the
// rest buffered, and rolls over at the first record end once the threshold is reached by whole blocks:
// with the stager's block the first file closes after one write.
TEST(RecoveryWriterTest, LargerBlockGoesOutInWholeBlocksOfItsSize) {
  ScratchDir dir;
  const uint32_t block = kRecoveryWriteBlockSize;
  suts_StgRecovery writer(dir.Path().c_str(), kNoSyncInterval, block);
  const int recordBytes = 1000;
  const long belowOneBlock = block / recordBytes;  // records that leave the buffer short of a block
  for (long i = 0; i < belowOneBlock; ++i) WriteRecord(writer, recordBytes);
  EXPECT_EQ(writer.Snapshot().bytesWritten, 0u);
  EXPECT_EQ(writer.Snapshot().bufferedBytes, static_cast<uint32_t>(belowOneBlock * recordBytes));
  EXPECT_EQ(SizeOf(dir.File("F1")), 0);
  WriteRecord(writer, recordBytes);  // crosses the block: one write of the whole block, then the roll-over
  EXPECT_EQ(SizeOf(dir.File("F1")), (belowOneBlock + 1) * recordBytes);
  EXPECT_TRUE(Exists(dir.File("F2")));
  EXPECT_EQ(writer.Snapshot().bytesWritten, 0u);
  EXPECT_EQ(writer.Snapshot().bufferedBytes, 0u);
  writer.Terminate();
}

TEST(RecoveryWriterDeathTest, BlockThatIsNoMultipleOfTheFormatsBlockIsAnInternalError) {
  for (uint32_t block : {0u, 1000u, static_cast<uint32_t>(kRecoveryBlockSize) + 1u}) {
    ScratchDir dir;
    EXPECT_EXIT(suts_StgRecovery writer(dir.Path().c_str(), kNoSyncInterval, block), ::testing::KilledBySignal(SIGINT),
                "ERROR, recovery block size is not a multiple of the format's block.")
        << block;
  }
}

TEST(RecoveryWriterTest, LongWriteIsSplitIntoBlocksAndKeptByteForByte) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  writer.TEST_CountRecord();
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  writer.AsyncWrite("ab", 2, 0);
  writer.AsyncWrite(data.data(), static_cast<int>(data.size()), 0);
  EXPECT_EQ(writer.Snapshot().bytesWritten, 8192u);
  EXPECT_EQ(writer.Snapshot().bufferedBytes, 10002u - 8192u);
  EXPECT_EQ(SizeOf(dir.File("F1")), 8192);
  writer.AsyncWrite(data.data(), -4, 1);  // a negative length copies nothing
  EXPECT_EQ(writer.Snapshot().bufferedBytes, 10002u - 8192u);
  writer.Terminate();
  std::string f1(10002, '\0');
  int fd = open(dir.File("F1").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read(fd, f1.data(), 20000), 10002);
  close(fd);
  EXPECT_EQ(f1, "ab" + data);
}

TEST(RecoveryWriterTest, ThresholdGrowsWithBacklogAndFallsBackOnceConfirmed) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  std::vector<void*> refs;
  // Four files of 13000 bytes, none confirmed: the fourth pushes the backlog to 52000 > 5 x 10000.
  for (int file = 1; file <= 4; ++file) {
    for (int i = 0; i < 13; ++i) refs.push_back(WriteRecord(writer, 1000));
    EXPECT_EQ(writer.Snapshot().backlogBytes, 13000u * static_cast<unsigned long>(file));
    EXPECT_EQ(writer.Snapshot().rollOverThreshold, file < 4 ? 10000u : 100000u) << "after file " << file;
  }
  for (void* ref : refs) writer.Mark(ref);
  EXPECT_EQ(writer.Snapshot().backlogBytes, 0u);
  EXPECT_EQ(writer.Snapshot().files, 1);
  for (int file = 1; file <= 4; ++file) EXPECT_FALSE(Exists(dir.File("F" + std::to_string(file))));

  // F5 now needs 100000 bytes before a record end can close it. With every record confirmed before
  // the file closes, the backlog stays below the threshold and the threshold falls back to 10000 at
  // F5's roll-over, and no lower at F6's. Each record is confirmed before its bytes are written, which
  // only the test hook can do: a logged record's reference comes out after its roll-over.
  for (unsigned long file = 5; file <= 6; ++file) {
    long records = 0;
    while (writer.Snapshot().openFile == file) {
      writer.Mark(writer.TEST_CountRecord());
      std::vector<unsigned char> bytes(1000, 0);
      writer.AsyncWrite(bytes.data(), 1000, 1);
      ++records;
    }
    EXPECT_EQ(records, file == 5 ? 103 : 13);  // 25 blocks = 102400 bytes written
    EXPECT_FALSE(Exists(dir.File("F" + std::to_string(file))));
    EXPECT_EQ(writer.Snapshot().rollOverThreshold, 10000u);
    EXPECT_EQ(writer.Snapshot().backlogBytes, 0u);
  }
  writer.Terminate();
}

TEST(RecoveryWriterTest, MarkRemovesAClosedFileAtItsLastConfirmationAndNeverTheOpenOne) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  void* f1 = WriteRecord(writer, 1000);
  for (int i = 1; i < 13; ++i) EXPECT_EQ(WriteRecord(writer, 1000), f1);
  void* f2 = WriteRecord(writer, 100);
  EXPECT_NE(f2, f1);

  for (int i = 0; i < 12; ++i) writer.Mark(f1);
  EXPECT_TRUE(Exists(dir.File("F1")));
  EXPECT_EQ(StatusOf(writer), " F1 Elements: 13 Committed: 12 \n F2 Elements: 1 Committed: 0 \n");
  suts_StgRecoveryStats stats = writer.Snapshot();
  EXPECT_EQ(stats.confirmed, 12);
  EXPECT_EQ(stats.unconfirmed, 2u);
  EXPECT_EQ(stats.backlogBytes, 13000u);
  writer.Mark(f1);
  EXPECT_FALSE(Exists(dir.File("F1")));
  // The removed file's records leave the counts with it.
  stats = writer.Snapshot();
  EXPECT_EQ(stats.backlogBytes, 0u);
  EXPECT_EQ(stats.confirmed, 0);
  EXPECT_EQ(stats.unconfirmed, 1u);
  EXPECT_EQ(stats.files, 1);
  EXPECT_EQ(stats.oldestFile, 2u);

  writer.Mark(f2);  // the open file only counts, even with equal counts
  EXPECT_TRUE(Exists(dir.File("F2")));
  EXPECT_EQ(StatusOf(writer), " F2 Elements: 1 Committed: 1 \n");
  writer.Terminate();
  EXPECT_FALSE(Exists(dir.File("F2")));
}

TEST(RecoveryWriterTest, TerminateWithNothingBufferedKeepsAnUnconfirmedFile) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  WriteRecord(writer, kRecoveryBlockSize);
  EXPECT_EQ(writer.Snapshot().bufferedBytes, 0u);
  writer.Terminate();
  EXPECT_EQ(SizeOf(dir.File("F1")), kRecoveryBlockSize);
  EXPECT_EQ(writer.Snapshot().files, 1);
  EXPECT_EQ(writer.Snapshot().openFile, 1u);
  EXPECT_FALSE(Exists(dir.File("F2")));
}

TEST(RecoveryWriterTest, TerminateFlushesBufferedBytes) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  // The first 4096 bytes go out as a block and 904 stay buffered until Terminate.
  WriteRecord(writer, 5000);
  EXPECT_EQ(SizeOf(dir.File("F1")), kRecoveryBlockSize);
  writer.Terminate();
  EXPECT_EQ(SizeOf(dir.File("F1")), 5000);
}

TEST(RecoveryWriterTest, SyncsAtMostEveryIntervalAndAtEveryRollOverAndWriteOut) {
  struct Case {
    long intervalMillis;
    uint64_t syncs;  // three block writes, a roll-over, a write-out, then Terminate with nothing new
  } cases[] = {{kNoSyncInterval, 0}, {0, 5}, {3600000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intervalMillis);
    ScratchDir dir;
    const uint64_t before = suts_stgMetrics.log.syncs.Get();
    const uint64_t writtenBefore = suts_stgMetrics.log.bytesWritten.Get();
    suts_StgRecovery writer(dir.Path().c_str(), c.intervalMillis);
    WriteRecord(writer, 3 * kRecoveryBlockSize + 100);
    ASSERT_EQ(writer.Snapshot().openFile, 2u);
    WriteRecord(writer, 100);
    writer.WriteOutBuffer();
    writer.Terminate();
    EXPECT_EQ(suts_stgMetrics.log.syncs.Get() - before, c.syncs);
    EXPECT_EQ(suts_stgMetrics.log.bytesWritten.Get() - writtenBefore, 3u * kRecoveryBlockSize + 200);
  }
}

TEST(RecoveryWriterTest, FailedRemovalIsReportedAndLoggingGoesOn) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  void* f1 = WriteRecord(writer, 13000);
  ASSERT_EQ(unlink(dir.File("F1").c_str()), 0);
  StderrCapture capture;
  writer.Mark(f1);
  EXPECT_EQ(capture.Take().rfind("File removal failed!\n", 0), 0u);
  EXPECT_EQ(writer.Snapshot().files, 1);
  WriteRecord(writer, 20);
  writer.Terminate();
  EXPECT_EQ(SizeOf(dir.File("F2")), 20);
}

TEST(RecoveryWriterDeathTest, NextFileThatExistsAlreadyAborts) {
  ScratchDir dir;
  // F2 is put in place only after the writer has started, because the constructor refuses a
  // directory that already holds a recovery file.
  EXPECT_EXIT(
      {
        suts_StgRecovery writer(dir.Path().c_str());
        dir.WriteFile("F2", "");
        WriteRecord(writer, 13000);
      },
      ::testing::KilledBySignal(SIGABRT),
      "^ERROR: File " + dir.Path() + "/F2 could not be created: \n : File exists\n");
}

// A write to the open file that fails (the platform seam fails it from then on, as a broken disk
// would) fails the assertion of its write site.
TEST(RecoveryWriterDeathTest, IncompleteWritesFailTheirAssertions) {
  struct Case {
    int recordSize;
    bool terminate;
    const char* message;
  } cases[] = {
      {kRecoveryBlockSize, false, "ERROR, Write incomplete!\n"},
      {100, true, "ERROR: Flush write incomplete!\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    EXPECT_EXIT(
        {
          suts_StgRecovery writer(dir.Path().c_str());
          sutl_FaultySys sys;
          sutl_InstallSys(&sys);
          sys.Arm(sutl_SysCall::kWrite, 1, EIO, sutl_FaultSpan::kFromThen);
          WriteRecord(writer, c.recordSize);
          if (c.terminate) writer.Terminate();
          sutl_InstallSys(nullptr);
        },
        ::testing::KilledBySignal(SIGINT),
        std::string("sutl_FileWrite error: .*Input/output error\n.*Assert Failure\\): ") + c.message);
  }
  ScratchDir dir;
  EXPECT_EXIT(
      {
        suts_StgRecovery writer(dir.Path().c_str());
        writer.TEST_CountRecord();
        std::vector<unsigned char> bytes(3 * kRecoveryBlockSize + 1, 1);
        writer.AsyncWrite(bytes.data(), static_cast<int>(bytes.size()), 0);
        sutl_FaultySys sys;
        sutl_InstallSys(&sys);
        sys.Arm(sutl_SysCall::kWrite, 1, EIO, sutl_FaultSpan::kFromThen);
        writer.AsyncWrite(bytes.data(), 0, 1);
        sutl_InstallSys(nullptr);
      },
      ::testing::KilledBySignal(SIGINT), "Assert Failure\\): ERROR, Closing write incomplete!\n");
}

}  // namespace
