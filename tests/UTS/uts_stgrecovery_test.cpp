// Tests of the recovery writer on one thread: the directory naming rule, the exact bytes of logged
// records, where roll-over happens, block writes, the threshold and backlog, Mark and Terminate, and the
// reports of failed writes, creations and removals.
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
#include "uts_recoveryformat.h"
#include "uts_stgmetrics.h"
#include "uts_stgrecovery.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

long SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

sutl_RawBytefield Bytes(const std::string& bytes) {
  sutl_RawBytefield field;
  field.Allocate(static_cast<int32_t>(bytes.size()));
  memcpy(field.Data(), bytes.data(), bytes.size());
  return field;
}

// Writes one record of exactly size bytes with raw AsyncWrite calls and counts it in the open file, as
// the logging protocol does.
void WriteRecord(suts_StgRecovery& writer, int size) {
  writer.TEST_CountRecord();
  std::vector<unsigned char> bytes(static_cast<size_t>(size), 0x5a);
  writer.AsyncWrite(bytes.data(), size, 1);
}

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
  for (const char* name : {"notes", "F12a", "F", "F-1", "F99999999999"}) {
    ScratchDir dir;
    dir.WriteFile("KeyFile", "");
    dir.WriteFile(name, "");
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
  EXPECT_EXIT(suts_StgRecovery writer(dir.Path().c_str()), ::testing::KilledBySignal(SIGINT),
              "Internal Error \\(Assert Failure\\): ERROR, Recovery directory not empty!\n");
}

TEST(RecoveryWriterTest, StartsWithEmptyF1InADirectoryHoldingKeyFileAndDotNames) {
  ScratchDir dir;
  dir.WriteFile("KeyFile", "k");
  dir.WriteFile(".lock", "");
  suts_StgRecovery writer(dir.Path().c_str());
  EXPECT_EQ(SizeOf(dir.File("F1")), 0);
  EXPECT_EQ(writer.TEST_NextFileNumber(), 1u);
  EXPECT_EQ(writer.TEST_RollOverThreshold(), kRecoveryInitialThreshold);
  ASSERT_EQ(writer.TEST_FileCount(), 1);
  EXPECT_EQ(suts_StgRecovery::FileNumberOf(writer.TEST_CurrentFile()), 1u);
  EXPECT_EQ(writer.TEST_CurrentFile()->closed, 0);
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
  EXPECT_EQ(ref1, writer.TEST_CurrentFile());
  EXPECT_EQ(ref2, ref1);
  EXPECT_EQ(ref3, ref1);
  EXPECT_EQ(writer.TEST_CurrentFile()->elementCount.load(), 3);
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
  EXPECT_EQ(writer.TEST_BytesWritten(), 8192u);
  EXPECT_EQ(writer.TEST_BufferedCount(), 12000u - 8192u);
  EXPECT_EQ(SizeOf(dir.File("F1")), 8192);
  EXPECT_FALSE(Exists(dir.File("F2")));

  WriteRecord(writer, 1000);
  EXPECT_EQ(SizeOf(dir.File("F1")), 13000);
  EXPECT_EQ(SizeOf(dir.File("F2")), 0);
  EXPECT_EQ(writer.TEST_NextFileNumber(), 2u);
  EXPECT_EQ(writer.TEST_BytesWritten(), 0u);
  EXPECT_EQ(writer.TEST_BufferedCount(), 0u);
  EXPECT_EQ(writer.TEST_Backlog(), 13000u);
  ASSERT_EQ(writer.TEST_FileCount(), 2);
  suts_StgRecoveryFile* first = writer.TEST_OldestFile();
  EXPECT_EQ(first->closed, 1);
  EXPECT_EQ(first->elementCount.load(), 13);
  EXPECT_EQ(first->sizeBytes, 13000u);
  EXPECT_EQ(suts_StgRecovery::FileNumberOf(writer.TEST_CurrentFile()), 2u);
  EXPECT_EQ(writer.TEST_CurrentFile(), writer.TEST_NewestFile());
  writer.Terminate();
}

TEST(RecoveryWriterTest, EmptyRecordEndRollsOverAndMidRecordBlocksDoNot) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  writer.TEST_CountRecord();
  std::vector<unsigned char> bytes(3 * kRecoveryBlockSize, 1);
  writer.AsyncWrite(bytes.data(), static_cast<int>(bytes.size()), 0);
  EXPECT_EQ(writer.TEST_BytesWritten(), 3u * kRecoveryBlockSize);
  EXPECT_FALSE(Exists(dir.File("F2")));
  writer.AsyncWrite(bytes.data(), 0, 1);
  EXPECT_EQ(SizeOf(dir.File("F1")), 3 * kRecoveryBlockSize);
  EXPECT_TRUE(Exists(dir.File("F2")));
  writer.Terminate();
}

TEST(RecoveryWriterTest, LongWriteIsSplitIntoBlocksAndKeptByteForByte) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  writer.TEST_CountRecord();
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  writer.AsyncWrite("ab", 2, 0);
  writer.AsyncWrite(data.data(), static_cast<int>(data.size()), 0);
  EXPECT_EQ(writer.TEST_BytesWritten(), 8192u);
  EXPECT_EQ(writer.TEST_BufferedCount(), 10002u - 8192u);
  EXPECT_EQ(SizeOf(dir.File("F1")), 8192);
  writer.AsyncWrite(data.data(), -4, 1);  // a negative length copies nothing
  EXPECT_EQ(writer.TEST_BufferedCount(), 10002u - 8192u);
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
    for (int i = 0; i < 13; ++i) {
      refs.push_back(writer.TEST_CurrentFile());
      WriteRecord(writer, 1000);
    }
    EXPECT_EQ(writer.TEST_Backlog(), 13000u * static_cast<unsigned long>(file));
    EXPECT_EQ(writer.TEST_RollOverThreshold(), file < 4 ? 10000u : 100000u) << "after file " << file;
  }
  for (void* ref : refs) writer.Mark(ref);
  EXPECT_EQ(writer.TEST_Backlog(), 0u);
  EXPECT_EQ(writer.TEST_FileCount(), 1);
  for (int file = 1; file <= 4; ++file) EXPECT_FALSE(Exists(dir.File("F" + std::to_string(file))));

  // F5 now needs 100000 bytes before a record end can close it. With every record confirmed before
  // the file closes, the backlog stays below the threshold and the threshold falls back to 10000 at
  // F5's roll-over, and no lower at F6's.
  for (unsigned long file = 5; file <= 6; ++file) {
    long records = 0;
    while (writer.TEST_NextFileNumber() == file) {
      writer.TEST_CountRecord();
      writer.Mark(writer.TEST_CurrentFile());
      std::vector<unsigned char> bytes(1000, 0);
      writer.AsyncWrite(bytes.data(), 1000, 1);
      ++records;
    }
    EXPECT_EQ(records, file == 5 ? 103 : 13);  // 25 blocks = 102400 bytes written
    EXPECT_FALSE(Exists(dir.File("F" + std::to_string(file))));
    EXPECT_EQ(writer.TEST_RollOverThreshold(), 10000u);
    EXPECT_EQ(writer.TEST_Backlog(), 0u);
  }
  writer.Terminate();
}

TEST(RecoveryWriterTest, MarkRemovesAClosedFileAtItsLastConfirmationAndNeverTheOpenOne) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  void* f1 = writer.TEST_CurrentFile();
  for (int i = 0; i < 13; ++i) WriteRecord(writer, 1000);
  void* f2 = writer.TEST_CurrentFile();
  WriteRecord(writer, 100);

  for (int i = 0; i < 12; ++i) writer.Mark(f1);
  EXPECT_TRUE(Exists(dir.File("F1")));
  EXPECT_EQ(StderrOf([&] { writer.PrintStatus(); }),
            " F1 Elements: 13 Committed: 12 \n F2 Elements: 1 Committed: 0 \n");
  writer.Mark(f1);
  EXPECT_FALSE(Exists(dir.File("F1")));
  EXPECT_EQ(writer.TEST_Backlog(), 0u);

  writer.Mark(f2);  // the open file only counts, even with equal counts
  EXPECT_TRUE(Exists(dir.File("F2")));
  EXPECT_EQ(StderrOf([&] { writer.PrintStatus(); }), " F2 Elements: 1 Committed: 1 \n");
  writer.Terminate();
  EXPECT_FALSE(Exists(dir.File("F2")));
}

TEST(RecoveryWriterTest, TerminateWithNothingBufferedKeepsAnUnconfirmedFile) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  WriteRecord(writer, kRecoveryBlockSize);
  EXPECT_EQ(writer.TEST_BufferedCount(), 0u);
  writer.Terminate();
  EXPECT_EQ(SizeOf(dir.File("F1")), kRecoveryBlockSize);
  EXPECT_EQ(writer.TEST_FileCount(), 1);
  EXPECT_EQ(writer.TEST_NextFileNumber(), 1u);
  EXPECT_FALSE(Exists(dir.File("F2")));
}

TEST(RecoveryWriterTest, TerminateFlushesBufferedBytes) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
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
    ASSERT_EQ(writer.TEST_NextFileNumber(), 2u);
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
  void* f1 = writer.TEST_CurrentFile();
  WriteRecord(writer, 13000);
  ASSERT_EQ(unlink(dir.File("F1").c_str()), 0);
  StderrCapture capture;
  writer.Mark(f1);
  EXPECT_EQ(capture.Take().rfind("File removal failed!\n", 0), 0u);
  EXPECT_EQ(writer.TEST_FileCount(), 1);
  WriteRecord(writer, 10);
  writer.Terminate();
  EXPECT_EQ(SizeOf(dir.File("F2")), 10);
}

TEST(RecoveryWriterDeathTest, NextFileThatExistsAlreadyAborts) {
  ScratchDir dir;
  EXPECT_EXIT(
      {
        suts_StgRecovery writer(dir.Path().c_str());
        dir.WriteFile("F2", "");
        WriteRecord(writer, 13000);
      },
      ::testing::KilledBySignal(SIGABRT),
      "^ERROR: File " + dir.Path() + "/F2 could not be created: \n : File exists\n");
}

// The open file reopened read-only makes every write fail; each write site fails its own assertion.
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
          writer.TEST_ReopenOpenFileReadOnly();
          WriteRecord(writer, c.recordSize);
          if (c.terminate) writer.Terminate();
        },
        ::testing::KilledBySignal(SIGINT), std::string("sutl_FileWrite error: .*Assert Failure\\): ") + c.message);
  }
  ScratchDir dir;
  EXPECT_EXIT(
      {
        suts_StgRecovery writer(dir.Path().c_str());
        writer.TEST_CountRecord();
        std::vector<unsigned char> bytes(3 * kRecoveryBlockSize + 1, 1);
        writer.AsyncWrite(bytes.data(), static_cast<int>(bytes.size()), 0);
        writer.TEST_ReopenOpenFileReadOnly();
        writer.AsyncWrite(bytes.data(), 0, 1);
      },
      ::testing::KilledBySignal(SIGINT), "Assert Failure\\): ERROR, Closing write incomplete!\n");
}

}  // namespace
