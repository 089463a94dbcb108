// Tests of the recovery playback against hand-built recovery files: file order, files gone before they
// are opened, records never spliced across files, long strings, cut and damaged files passed over in a
// replay and ending a follower, directories and illegal names, and round trips through the writer.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "recovery_bytes.h"
#include "scratch_dir.h"
#include "stderr_capture.h"
#include "uts_stgplayback.h"
#include "uts_stgrecovery.h"
#include "uts_tsspec.h"

namespace {

// A record of the default spec: string key, int32 and float64 values.
std::string Row(int64_t time, const std::string& key, int32_t a, double b) {
  return Record(time, Str(key), HostBytes(a) + HostBytes(b));
}

std::string Text(const sutl_RawBytefield& field) {
  return std::string(reinterpret_cast<const char*>(field.Data()), static_cast<size_t>(field.length));
}

class PlaybackTest : public ::testing::Test {
 protected:
  void LoadSpec(const std::string& text) {
    spec.Clear();
    ASSERT_EQ(spec.Init(dir.WriteFile("spec", text).c_str()), kSpecLoaded);
  }
  void SetUp() override {
    LoadSpec("trades string64 key int32 a float64 b");
    recovery = dir.MakeSubdir("recovery");
  }
  void TearDown() override { spec.Clear(); }

  void WriteRecoveryFile(const std::string& name, const std::string& bytes) {
    dir.WriteFile("recovery/" + name, bytes);
  }

  // Reads every record; returns "time:key:value-bytes" lines, and the standard error output in err.
  std::vector<std::string> ReadAll(std::string* err = nullptr, std::vector<int>* fileNumbers = nullptr,
                                   suts_PlaybackMode mode = kPlaybackReplay, std::string* skipReport = nullptr) {
    std::vector<std::string> rows;
    StderrCapture capture;
    {
      suts_StgRecoveryPlayback playback(spec, recovery.c_str(), mode);
      suts_StgEntry entry;
      while (playback.QNext(entry) == 0) {
        rows.push_back(std::to_string(entry.time) + ":" + Text(entry.key) + ":" + Text(entry.value));
        if (fileNumbers != nullptr) fileNumbers->push_back(playback.CurrentFileNumber());
        entry.key.Free();
        entry.value.Free();
      }
      EXPECT_EQ(playback.QNext(entry), 1);
      EXPECT_EQ(playback.QNext(entry), 1);
      if (skipReport != nullptr) *skipReport = playback.SkipReport();
    }
    std::string captured = capture.Take();
    if (err != nullptr) *err = captured;
    return rows;
  }

  // The warning pair of a replay that passes over the rest of file name from offset on.
  std::string PassedOver(const std::string& name, const char* what, long offset, long bytes) const {
    std::string first = std::string(what) == "damaged record"
                            ? "WARNING: Damaged recovery file, fields do not match the value length\n"
                            : "WARNING: Incomplete recovery file\n";
    return first + "WARNING: Recovery file " + recovery + "/" + name + ": " + what + " at offset " +
           std::to_string(offset) + ", " + std::to_string(bytes) + " bytes skipped; going on with the next file\n";
  }

  static std::string RowText(int64_t time, const std::string& key, int32_t a, double b) {
    return std::to_string(time) + ":" + Str(key) + ":" + HostBytes(a) + HostBytes(b);
  }

  ScratchDir dir;
  suts_tsspec spec{};
  std::string recovery;
};

TEST_F(PlaybackTest, OnlyKeyFileFinishesAtOnceWithItsMessage) {
  WriteRecoveryFile("KeyFile", "ignored");
  StderrCapture capture;
  suts_StgRecoveryPlayback playback(spec, recovery.c_str());
  EXPECT_EQ(capture.Take(), " Playback info, only keyfile, no uncovered data,  in " + recovery + " \n");
  EXPECT_EQ(playback.CurrentFileNumber(), -1);
  suts_StgEntry entry;
  EXPECT_EQ(playback.QNext(entry), 1);
}

TEST_F(PlaybackTest, ReadsFilesInIncreasingNumberSkippingGapsAndEmptyFiles) {
  WriteRecoveryFile("F9", Row(9, "nine", 9, 9.5));
  WriteRecoveryFile("F2", Row(2, "two", 2, 2.5) + Row(3, "three", 3, 3.5));
  WriteRecoveryFile("F5", Row(5, "five", 5, 5.5));
  WriteRecoveryFile("F7", "");
  WriteRecoveryFile("KeyFile", "k");
  std::string err;
  std::vector<int> numbers;
  std::vector<std::string> rows = ReadAll(&err, &numbers);
  std::vector<std::string> expected = {RowText(2, "two", 2, 2.5), RowText(3, "three", 3, 3.5),
                                       RowText(5, "five", 5, 5.5), RowText(9, "nine", 9, 9.5)};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(numbers, (std::vector<int>{2, 2, 5, 9}));
  EXPECT_EQ(err, "");
}

// A name the directory lists but that cannot be opened because it is gone: what a reader following the
// writer sees when a confirmed file is removed between its scan and its open. The file is passed over,
// at the start and between files.
TEST_F(PlaybackTest, FileGoneBetweenListingAndOpeningIsPassedOver) {
  for (const std::string gone : {"F1", "F2"}) {
    SCOPED_TRACE(gone);
    std::string sub = "gone-" + gone;
    recovery = dir.MakeSubdir(sub);
    if (gone != "F1") dir.WriteFile(sub + "/F1", Row(1, "one", 1, 1.5));
    ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dir.File(sub + "/" + gone).c_str()), 0);
    dir.WriteFile(sub + "/F3", Row(3, "three", 3, 3.5));
    std::string err;
    std::vector<int> numbers;
    std::vector<std::string> rows = ReadAll(&err, &numbers);
    std::vector<std::string> expected = {RowText(3, "three", 3, 3.5)};
    if (gone != "F1") expected.insert(expected.begin(), RowText(1, "one", 1, 1.5));
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(numbers, (gone == "F1" ? std::vector<int>{3} : std::vector<int>{1, 3}));
    EXPECT_EQ(err, "");
  }
}

// A record never spans two files: a file that ends inside a record drops that record, and the next
// file is read from its own start, never as the rest of the record. Here the next file begins with the
// cut record's tail, which cannot be read as a record either, so that file is passed over too.
TEST_F(PlaybackTest, RecordIsNeverSplicedFromTwoFiles) {
  std::string second = Row(20, "split-across-files", -4, 0.25);
  WriteRecoveryFile("F1", Row(10, "first", 1, 1.0) + second.substr(0, 15));
  WriteRecoveryFile("F3", second.substr(15) + Row(30, "last", 3, 3.0));
  WriteRecoveryFile("F4", Row(40, "fourth", 4, 4.0));
  std::string err, report;
  std::vector<std::string> rows = ReadAll(&err, nullptr, kPlaybackReplay, &report);
  std::vector<std::string> expected = {RowText(10, "first", 1, 1.0), RowText(40, "fourth", 4, 4.0)};
  EXPECT_EQ(rows, expected);
  const long firstSize = static_cast<long>(Row(10, "first", 1, 1.0).size());
  const long thirdSize = static_cast<long>(second.size() - 15 + Row(30, "last", 3, 3.0).size());
  EXPECT_EQ(err,
            PassedOver("F1", "record cut short", firstSize, 15) + PassedOver("F3", "record cut short", 0, thirdSize));
  EXPECT_EQ(report, ", " + std::to_string(15 + thirdSize) + " bytes skipped (F1 from offset " +
                        std::to_string(firstSize) + ", F3 from offset 0)");
}

// Strings around the inline limit and the 4096-byte area, each placed to straddle a read-buffer
// boundary, as key and as value field.
TEST_F(PlaybackTest, StringsOfAnyLengthAreReadWhole) {
  LoadSpec("logs string64 key string64 message int32 level");
  for (size_t length : {0u, 3u, 11u, 12u, 4095u, 4096u, 8191u, 8192u, 10000u}) {
    std::string text(length, 'x');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string filler = Record(1, Str("pad"), Str(std::string(4000, 'p')) + HostBytes<int32_t>(0));
    std::string keyed = Record(2, Str(text), Str("m") + HostBytes<int32_t>(5));
    std::string valued = Record(3, Str("k"), Str(text) + HostBytes<int32_t>(6));
    WriteRecoveryFile("F1", filler + keyed + valued);
    std::string err;
    std::vector<std::string> rows = ReadAll(&err);
    ASSERT_EQ(rows.size(), 3u) << length;
    EXPECT_EQ(rows[1], "2:" + Str(text) + ":" + Str("m") + HostBytes<int32_t>(5)) << length;
    EXPECT_EQ(rows[2], "3:" + Str("k") + ":" + Str(text) + HostBytes<int32_t>(6)) << length;
    EXPECT_EQ(err, "") << length;
  }
}

// Both read sizes: a record placed to straddle the end of the mode's read buffer, with strings shorter
// and longer than the buffer, is read whole, and so is the record after it.
TEST_F(PlaybackTest, RecordsStraddlingEitherReadSizeAreReadWhole) {
  LoadSpec("logs string64 key string64 message int32 level");
  const struct {
    suts_PlaybackMode mode;
    size_t readSize;
  } modes[] = {{kPlaybackReplay, kRecoveryBlockSize}, {kPlaybackFollow, kRecoveryWriteBlockSize}};
  for (const auto& m : modes) {
    for (size_t length : {3u, 4096u, 70000u}) {
      std::string text(length, 'x');
      for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
      // A filler that ends 20 bytes before the buffer's end: the next record's key crosses it.
      const size_t fillerText = m.readSize - 20 - kRecoveryHeaderBytes - Str("pad").size() - 1 - 4;
      std::string filler = Record(1, Str("pad"), Str(std::string(fillerText, 'p')) + HostBytes<int32_t>(0));
      ASSERT_EQ(filler.size(), m.readSize - 20);
      std::string straddling = Record(2, Str(text), Str("m") + HostBytes<int32_t>(5));
      std::string after = Record(3, Str("k"), Str(text) + HostBytes<int32_t>(6));
      WriteRecoveryFile("F1", filler + straddling + after);
      std::string err;
      std::vector<std::string> rows = ReadAll(&err, nullptr, m.mode);
      ASSERT_EQ(rows.size(), 3u) << m.readSize << " " << length;
      EXPECT_EQ(rows[1], "2:" + Str(text) + ":" + Str("m") + HostBytes<int32_t>(5)) << m.readSize << " " << length;
      EXPECT_EQ(rows[2], "3:" + Str("k") + ":" + Str(text) + HostBytes<int32_t>(6)) << m.readSize << " " << length;
      EXPECT_EQ(err, "") << m.readSize << " " << length;
    }
  }
}

TEST_F(PlaybackTest, KeyLengthFollowsTheKeyType) {
  suts_StgEntry entry;
  WriteRecoveryFile("F1", Row(1, "abc", 1, 1.0) + Row(2, "twelve-chars", 2, 2.0));
  StderrCapture capture;
  suts_StgRecoveryPlayback playback(spec, recovery.c_str());
  ASSERT_EQ(playback.QNext(entry), 0);
  EXPECT_EQ(entry.key.length, 4);
  EXPECT_EQ(entry.value.length, 12);
  ASSERT_EQ(playback.QNext(entry), 0);
  EXPECT_EQ(entry.key.length, 13);
  EXPECT_EQ(Text(entry.key), Str("twelve-chars"));
  entry.key.Free();
  EXPECT_EQ(playback.QNext(entry), 1);
  capture.Take();

  LoadSpec("ticks int64 id");
  WriteRecoveryFile("F1", Record(5, HostBytes<int64_t>(77), "") + Record(6, HostBytes<int64_t>(78), ""));
  std::vector<std::string> rows = ReadAll();
  EXPECT_EQ(rows, (std::vector<std::string>{"5:" + HostBytes<int64_t>(77) + ":", "6:" + HostBytes<int64_t>(78) + ":"}));
}

// A file cut at every position inside its second record. A replay keeps the first record, warns once
// naming the file and the offset of the cut record, and goes on with the next file. A follower of the
// live log finishes there instead, warning for a cut inside the header or a field and quietly where a
// field would begin, and never reads the next file.
TEST_F(PlaybackTest, CutRecordIsDroppedAndTheNextFileIsRead) {
  std::string first = Row(1, "one", 1, 1.5);
  std::string second = Row(2, "a-key-on-the-heap", 2, 2.5);  // key 18 bytes: heap storage
  const size_t keyEnd = 12 + 18, aEnd = keyEnd + 4;
  WriteRecoveryFile("F2", Row(3, "three", 3, 3.5));
  for (size_t cut = 1; cut < second.size(); ++cut) {
    WriteRecoveryFile("F1", first + second.substr(0, cut));
    std::string err, report;
    std::vector<std::string> rows = ReadAll(&err, nullptr, kPlaybackReplay, &report);
    EXPECT_EQ(rows, (std::vector<std::string>{RowText(1, "one", 1, 1.5), RowText(3, "three", 3, 3.5)})) << cut;
    EXPECT_EQ(err, PassedOver("F1", "record cut short", static_cast<long>(first.size()), static_cast<long>(cut)))
        << cut;
    EXPECT_EQ(report,
              ", " + std::to_string(cut) + " bytes skipped (F1 from offset " + std::to_string(first.size()) + ")");

    rows = ReadAll(&err, nullptr, kPlaybackFollow);
    EXPECT_EQ(rows, std::vector<std::string>{RowText(1, "one", 1, 1.5)}) << cut;
    bool quiet = cut == 12 || cut == keyEnd || cut == aEnd;
    EXPECT_EQ(err, quiet ? "" : "WARNING: Incomplete recovery file\n") << cut;
  }
  WriteRecoveryFile("F1", first + second);
  for (suts_PlaybackMode mode : {kPlaybackReplay, kPlaybackFollow}) {
    std::string err, report;
    EXPECT_EQ(ReadAll(&err, nullptr, mode, &report).size(), 3u);
    EXPECT_EQ(err, "");
    EXPECT_EQ(report, "");
  }
}

// A value length that the rest of the file cannot hold is never allocated: the record is cut.
TEST_F(PlaybackTest, ValueLengthBeyondTheFileIsACutRecord) {
  WriteRecoveryFile("F1", Row(1, "one", 1, 1.5) + HostBytes<int64_t>(2) + HostBytes<int32_t>(0x7fffffff) + Str("k"));
  WriteRecoveryFile("F2", Row(3, "three", 3, 3.5));
  std::string err;
  std::vector<std::string> rows = ReadAll(&err);
  EXPECT_EQ(rows, (std::vector<std::string>{RowText(1, "one", 1, 1.5), RowText(3, "three", 3, 3.5)}));
  EXPECT_EQ(err, PassedOver("F1", "record cut short", static_cast<long>(Row(1, "one", 1, 1.5).size()), 14));
}

// A damaged record passes over the rest of its file in a replay; a follower finishes at it.
TEST_F(PlaybackTest, RecordNotMatchingItsValueLengthIsReportedAsDamage) {
  std::string good = Row(1, "one", 1, 1.5);
  std::string fields = HostBytes<int32_t>(2) + HostBytes<double>(2.5);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"value length below the fields", HostBytes<int64_t>(2) + HostBytes<int32_t>(10) + Str("heap-key-name") + fields},
      {"value length above the fields",
       HostBytes<int64_t>(2) + HostBytes<int32_t>(20) + Str("k") + fields + "12345678"},
      {"negative value length", HostBytes<int64_t>(2) + HostBytes<int32_t>(-1) + Str("k") + fields},
  };
  WriteRecoveryFile("F2", Row(3, "three", 3, 3.5));
  for (const Case& c : cases) {
    WriteRecoveryFile("F1", good + c.bytes + good);
    std::string err;
    std::vector<std::string> rows = ReadAll(&err);
    EXPECT_EQ(rows, (std::vector<std::string>{RowText(1, "one", 1, 1.5), RowText(3, "three", 3, 3.5)})) << c.what;
    EXPECT_EQ(err, PassedOver("F1", "damaged record", static_cast<long>(good.size()),
                              static_cast<long>(c.bytes.size() + good.size())))
        << c.what;

    rows = ReadAll(&err, nullptr, kPlaybackFollow);
    EXPECT_EQ(rows, std::vector<std::string>{RowText(1, "one", 1, 1.5)}) << c.what;
    EXPECT_EQ(err, "WARNING: Damaged recovery file, fields do not match the value length\n") << c.what;
  }
}

// String fields inside the value: a record whose value length cuts a string before its zero byte, or
// leaves bytes after the last field, is damage, although the record and a zero byte after it lie in the
// read buffer; the records around it are read whole.
TEST_F(PlaybackTest, StringFieldsNotFillingTheValueLengthAreReportedAsDamage) {
  LoadSpec("logs string64 key string64 message int32 level");
  auto record = [](int64_t time, int32_t valueLength, const std::string& valueBytes) {
    return HostBytes<int64_t>(time) + HostBytes<int32_t>(valueLength) + Str("k") + valueBytes;
  };
  const std::string fields = Str("message") + HostBytes<int32_t>(7);  // 12 bytes
  const std::string good = record(1, 12, fields);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"value length inside the string", record(2, 5, fields)},
      {"value length one short of the string's zero byte", record(2, 7, fields)},
      {"value length above the fields", record(2, 14, fields + "zz")},
  };
  WriteRecoveryFile("F2", record(3, 12, fields));
  for (const auto& c : cases) {
    WriteRecoveryFile("F1", good + c.bytes + good);
    std::string err;
    std::vector<std::string> rows = ReadAll(&err);
    ASSERT_EQ(rows.size(), 2u) << c.what;
    EXPECT_EQ(rows[0], "1:" + Str("k") + ":" + fields) << c.what;
    EXPECT_EQ(rows[1], "3:" + Str("k") + ":" + fields) << c.what;
    EXPECT_EQ(err, PassedOver("F1", "damaged record", static_cast<long>(good.size()),
                              static_cast<long>(c.bytes.size() + good.size())))
        << c.what;

    rows = ReadAll(&err, nullptr, kPlaybackFollow);
    EXPECT_EQ(rows, std::vector<std::string>{"1:" + Str("k") + ":" + fields}) << c.what;
    EXPECT_EQ(err, "WARNING: Damaged recovery file, fields do not match the value length\n") << c.what;
  }
}

// A directory where a recovery file should be is named and passed over; the files around it are read.
TEST_F(PlaybackTest, DirectoryInPlaceOfAFileIsReportedAndSkipped) {
  for (const std::string place : {"F1", "F2", "F3"}) {
    SCOPED_TRACE(place);
    recovery = dir.MakeSubdir("with-directory-" + place);
    std::vector<std::string> expected;
    for (int n = 1; n <= 3; ++n) {
      const std::string name = "F" + std::to_string(n);
      if (name == place) {
        dir.MakeSubdir("with-directory-" + place + "/" + name);
      } else {
        WriteRecoveryFile("../with-directory-" + place + "/" + name, Row(n, "k", n, n));
        expected.push_back(RowText(n, "k", n, n));
      }
    }
    std::string err, report;
    EXPECT_EQ(ReadAll(&err, nullptr, kPlaybackReplay, &report), expected);
    EXPECT_EQ(err, "WARNING: Recovery file " + recovery + "/" + place + " is a directory; skipped\n");
    EXPECT_EQ(report, ", 0 bytes skipped (" + place + " a directory)");
  }
}

// Only the names the writer makes count as recovery files: "F01" would be opened as "F1" and its records
// never read, so it is refused like any other illegal name.
TEST_F(PlaybackTest, NameWithALeadingZeroIsAnIllegalName) {
  for (const char* name : {"F01", "F007", "F00"}) {
    SCOPED_TRACE(name);
    recovery = dir.MakeSubdir(std::string("leading-zero-") + name);
    WriteRecoveryFile(std::string("../leading-zero-") + name + "/" + name, Row(1, "one", 1, 1.5));
    EXPECT_EXIT(suts_StgRecoveryPlayback(spec, recovery.c_str()), ::testing::KilledBySignal(SIGABRT),
                "Illegal name in recovery directory!");
  }
}

// Files the writer left behind, one of them cut at an arbitrary offset: every record of every other
// file comes back, and of the cut file every record that ends before the cut, in order.
TEST_F(PlaybackTest, FileCutAnywhereLosesOnlyItsRecordsFromTheCutOn) {
  std::vector<std::vector<std::string>> perFile;  // rows of each file, by file number - 1
  {
    suts_StgRecovery writer(recovery.c_str());
    for (int i = 0; i < 2000; ++i) {
      std::string key = "key-" + std::to_string(i % 23) + std::string(static_cast<size_t>(i % 17), '+');
      std::string value = HostBytes<int32_t>(i) + HostBytes<double>(i / 8.0);
      sutl_RawBytefield k, v;
      k.Allocate(static_cast<int32_t>(key.size() + 1));
      memcpy(k.Data(), key.c_str(), key.size() + 1);
      v.Allocate(static_cast<int32_t>(value.size()));
      memcpy(v.Data(), value.data(), value.size());
      void* ref = writer.LogRecord(i, k, v);
      size_t file = suts_StgRecovery::FileNumberOf(ref) - 1;
      if (perFile.size() <= file) perFile.resize(file + 1);
      perFile[file].push_back(std::to_string(i) + ":" + Str(key) + ":" + value);
      k.Free();
      v.Free();
    }
    writer.Terminate();
  }
  ASSERT_GE(perFile.size(), 4u);
  const std::string victim = recovery + "/F2";
  const std::string whole = ReadFileText(victim);
  unsigned seed = 19;
  for (int round = 0; round < 12; ++round) {
    seed = seed * 1103515245u + 12345u;
    const size_t cut = 1 + (seed >> 8) % (whole.size() - 1);
    SCOPED_TRACE(cut);
    ASSERT_EQ(truncate(victim.c_str(), static_cast<off_t>(cut)), 0);
    // The records of F2 that end at or before the cut: re-read the cut prefix record by record.
    size_t kept = 0, end = 0;
    while (kept < perFile[1].size()) {
      const std::string& row = perFile[1][kept];
      const size_t keyAndValue = row.size() - row.find(':') - 2;  // the ':' separators are not in the file
      if (end + 12 + keyAndValue > cut) break;
      end += 12 + keyAndValue;
      ++kept;
    }
    std::vector<std::string> expected;
    for (size_t f = 0; f < perFile.size(); ++f) {
      size_t take = f == 1 ? kept : perFile[f].size();
      expected.insert(expected.end(), perFile[f].begin(), perFile[f].begin() + static_cast<long>(take));
    }
    std::string err, report;
    EXPECT_EQ(ReadAll(&err, nullptr, kPlaybackReplay, &report), expected);
    if (end == cut) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, PassedOver("F2", "record cut short", static_cast<long>(end), static_cast<long>(cut - end)));
    }
    dir.WriteFile("recovery/F2", whole);
  }
}

TEST_F(PlaybackTest, SkippedRecordsKeepOnlyTheirTimeAndTheNextIsReadWhole) {
  const std::string longKey(5000, 'k');  // a key joined from chunks, freed at once when skipped
  WriteRecoveryFile("F1", Row(10, longKey, 1, 1.5) + Row(20, "b", 2, 2.5) + Row(30, "c", 3, 3.5));
  WriteRecoveryFile("F2", Row(40, "d", 4, 4.5).substr(0, 15));
  StderrCapture capture;
  {
    suts_StgRecoveryPlayback playback(spec, recovery.c_str());
    suts_StgEntry entry;
    ASSERT_EQ(playback.QSkip(entry), 0);
    EXPECT_EQ(entry.time, 10);
    EXPECT_EQ(entry.key.length, 0);
    EXPECT_EQ(entry.value.length, 0);
    ASSERT_EQ(playback.QNext(entry), 0);
    EXPECT_EQ(std::to_string(entry.time) + ":" + Text(entry.key) + ":" + Text(entry.value), RowText(20, "b", 2, 2.5));
    entry.key.Free();
    entry.value.Free();
    ASSERT_EQ(playback.QSkip(entry), 0);
    EXPECT_EQ(entry.time, 30);
    EXPECT_EQ(playback.QSkip(entry), 1);  // the cut record: the same warning as QNext gives
    EXPECT_EQ(playback.QNext(entry), 1);
  }
  EXPECT_EQ(capture.Take(), PassedOver("F2", "record cut short", 0, 15));
}

TEST_F(PlaybackTest, SingleFieldSpecYieldsEmptyValues) {
  LoadSpec("keys string64 key");
  WriteRecoveryFile("F1", Record(1, Str("a"), "") + Record(2, Str("b"), ""));
  std::vector<std::string> rows = ReadAll();
  EXPECT_EQ(rows, (std::vector<std::string>{"1:" + Str("a") + ":", "2:" + Str("b") + ":"}));
}

TEST_F(PlaybackTest, ReadsBackWhatTheWriterLoggedAcrossRollOvers) {
  std::vector<std::string> expected;
  {
    suts_StgRecovery writer(recovery.c_str());
    for (int i = 0; i < 3000; ++i) {
      std::string key = "key-" + std::to_string(i % 37) + std::string(static_cast<size_t>(i % 20), '+');
      std::string value = HostBytes<int32_t>(i) + HostBytes<double>(i / 4.0);
      sutl_RawBytefield k, v;
      k.Allocate(static_cast<int32_t>(key.size() + 1));
      memcpy(k.Data(), key.c_str(), key.size() + 1);
      v.Allocate(static_cast<int32_t>(value.size()));
      memcpy(v.Data(), value.data(), value.size());
      writer.LogRecord(1000000L * i, k, v);
      expected.push_back(std::to_string(1000000L * i) + ":" + Str(key) + ":" + value);
      k.Free();
      v.Free();
    }
    EXPECT_GT(writer.Snapshot().openFile, 3u);
    writer.Terminate();
  }
  std::string err;
  EXPECT_EQ(ReadAll(&err), expected);
  EXPECT_EQ(err, "");
}

}  // namespace
