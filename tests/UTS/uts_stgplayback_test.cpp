// Tests of the recovery playback against hand-built recovery files: file order, files gone before they
// are opened, records split across files, long strings, the quiet and the warning end, damaged records,
// and a round trip through the writer.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery_bytes.h"
#include "scratch_dir.h"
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

  void WriteRecoveryFile(const std::string& name, const std::string& bytes) { dir.WriteFile("recovery/" + name, bytes); }

  // Reads every record; returns "time:key:value-bytes" lines, and the standard error output in err.
  std::vector<std::string> ReadAll(std::string* err = nullptr, std::vector<int>* fileNumbers = nullptr) {
    std::vector<std::string> rows;
    ::testing::internal::CaptureStderr();
    {
      suts_StgRecoveryPlayback playback(spec, recovery.c_str());
      suts_StgEntry entry;
      while (playback.QNext(entry) == 0) {
        rows.push_back(std::to_string(entry.time) + ":" + Text(entry.key) + ":" + Text(entry.value));
        if (fileNumbers != nullptr) fileNumbers->push_back(playback.CurrentFileNumber());
        entry.key.Free();
        entry.value.Free();
      }
      EXPECT_EQ(playback.QNext(entry), 1);
      EXPECT_EQ(playback.QNext(entry), 1);
    }
    std::string captured = ::testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = captured;
    return rows;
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
  ::testing::internal::CaptureStderr();
  suts_StgRecoveryPlayback playback(spec, recovery.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            " Playback info, only keyfile, no uncovered data,  in " + recovery + " \n");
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

TEST_F(PlaybackTest, RecordContinuingIntoTheNextFileIsReadAsOne) {
  std::string second = Row(20, "split-across-files", -4, 0.25);
  // The cut lies inside the key; the following file goes on mid-record.
  WriteRecoveryFile("F1", Row(10, "first", 1, 1.0) + second.substr(0, 15));
  WriteRecoveryFile("F3", second.substr(15) + Row(30, "last", 3, 3.0));
  std::string err;
  std::vector<std::string> rows = ReadAll(&err);
  std::vector<std::string> expected = {RowText(10, "first", 1, 1.0), RowText(20, "split-across-files", -4, 0.25),
                                       RowText(30, "last", 3, 3.0)};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(err, "");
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

TEST_F(PlaybackTest, KeyLengthFollowsTheKeyType) {
  suts_StgEntry entry;
  WriteRecoveryFile("F1", Row(1, "abc", 1, 1.0) + Row(2, "twelve-chars", 2, 2.0));
  ::testing::internal::CaptureStderr();
  suts_StgRecoveryPlayback playback(spec, recovery.c_str());
  ASSERT_EQ(playback.QNext(entry), 0);
  EXPECT_EQ(entry.key.length, 4);
  EXPECT_EQ(entry.value.length, 12);
  ASSERT_EQ(playback.QNext(entry), 0);
  EXPECT_EQ(entry.key.length, 13);
  EXPECT_EQ(Text(entry.key), Str("twelve-chars"));
  entry.key.Free();
  EXPECT_EQ(playback.QNext(entry), 1);
  ::testing::internal::GetCapturedStderr();

  LoadSpec("ticks int64 id");
  WriteRecoveryFile("F1", Record(5, HostBytes<int64_t>(77), "") + Record(6, HostBytes<int64_t>(78), ""));
  std::vector<std::string> rows = ReadAll();
  EXPECT_EQ(rows, (std::vector<std::string>{"5:" + HostBytes<int64_t>(77) + ":", "6:" + HostBytes<int64_t>(78) + ":"}));
}

// A file cut at every position inside its second record: the first record comes back; a cut inside the
// header or inside a field warns once; a cut where a field would begin ends quietly.
TEST_F(PlaybackTest, TruncatedLastRecordEndsThePlayback) {
  std::string first = Row(1, "one", 1, 1.5);
  std::string second = Row(2, "a-key-on-the-heap", 2, 2.5);  // key 18 bytes: heap storage
  const size_t keyEnd = 12 + 18, aEnd = keyEnd + 4;
  for (size_t cut = 1; cut < second.size(); ++cut) {
    WriteRecoveryFile("F1", first + second.substr(0, cut));
    std::string err;
    std::vector<std::string> rows = ReadAll(&err);
    EXPECT_EQ(rows, std::vector<std::string>{RowText(1, "one", 1, 1.5)}) << cut;
    bool quiet = cut == 12 || cut == keyEnd || cut == aEnd;
    EXPECT_EQ(err, quiet ? "" : "WARNING: Incomplete recovery file\n") << cut;
  }
  WriteRecoveryFile("F1", first + second);
  EXPECT_EQ(ReadAll().size(), 2u);
}

TEST_F(PlaybackTest, RecordNotMatchingItsValueLengthIsReportedAsDamage) {
  std::string good = Row(1, "one", 1, 1.5);
  std::string fields = HostBytes<int32_t>(2) + HostBytes<double>(2.5);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"value length below the fields", HostBytes<int64_t>(2) + HostBytes<int32_t>(10) + Str("heap-key-name") + fields},
      {"value length above the fields", HostBytes<int64_t>(2) + HostBytes<int32_t>(20) + Str("k") + fields + "12345678"},
      {"negative value length", HostBytes<int64_t>(2) + HostBytes<int32_t>(-1) + Str("k") + fields},
  };
  for (const Case& c : cases) {
    WriteRecoveryFile("F1", good + c.bytes + good);
    std::string err;
    std::vector<std::string> rows = ReadAll(&err);
    EXPECT_EQ(rows, std::vector<std::string>{RowText(1, "one", 1, 1.5)}) << c.what;
    EXPECT_EQ(err, "WARNING: Damaged recovery file, fields do not match the value length\n") << c.what;
  }
}

TEST_F(PlaybackTest, SkippedRecordsKeepOnlyTheirTimeAndTheNextIsReadWhole) {
  const std::string longKey(5000, 'k');  // a key joined from chunks, freed at once when skipped
  WriteRecoveryFile("F1", Row(10, longKey, 1, 1.5) + Row(20, "b", 2, 2.5) + Row(30, "c", 3, 3.5));
  WriteRecoveryFile("F2", Row(40, "d", 4, 4.5).substr(0, 15));
  ::testing::internal::CaptureStderr();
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
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: Incomplete recovery file\n");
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
    EXPECT_GT(writer.nextFileNumber, 3u);
    writer.Terminate();
  }
  std::string err;
  EXPECT_EQ(ReadAll(&err), expected);
  EXPECT_EQ(err, "");
}

}  // namespace
