// Tests of the recovery data dump: the text of a record line per field type, which part goes to the
// given stream and which to standard error, and directories without records.
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "recovery_bytes.h"
#include "scratch_dir.h"
#include "stderr_capture.h"
#include "uts_stgdump.h"
#include "uts_tsspec.h"

namespace {

// Each test writes a spec and hand-built recovery files into a scratch directory, runs the dump
// over the recovery subdirectory and compares the printed text exactly. LoadSpec must come before
// a dump, since the dump splits the record bytes by the loaded field types. Dump sends both parts
// of the output to standard error, so one captured string also shows their order.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override { recovery = dir.MakeSubdir("recovery"); }
  void TearDown() override { spec.Clear(); }

  void LoadSpec(const std::string& text) {
    spec.Clear();
    // A failed ASSERT returns from this helper only, so the calling test still runs on after it.
    ASSERT_EQ(spec.Init(dir.WriteFile("spec", text).c_str()), kSpecLoaded);
  }
  // The dump's standard error output with out = stderr.
  std::string Dump() {
    StderrCapture capture;
    suts_StgPrintRecoverData(stderr, spec, recovery.c_str());
    return capture.Take();
  }

  ScratchDir dir;
  // Zeroed at the start because LoadSpec calls Clear before the first Init.
  suts_tsspec spec{};
  std::string recovery;
};

TEST_F(DumpTest, ArrowAndTimeGoToOutTheRestToStandardError) {
  LoadSpec("trades string64 key int32 a float64 b");
  dir.WriteFile("recovery/F1", Record(1000, Str("abc"), HostBytes<int32_t>(7) + HostBytes<double>(2.5)));
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  StderrCapture capture;
  suts_StgPrintRecoverData(out, spec, recovery.c_str());
  EXPECT_EQ(capture.Take(), " abc  7  2.500000 \n");
  // The stream stands at its end after the dump's writes, and C requires a repositioning between
  // writing and reading.
  rewind(out);
  char text[64] = {};
  // The space, arrow, space, four digits and closing space make 9 bytes; the byte held back keeps
  // text terminated.
  EXPECT_EQ(fread(text, 1, sizeof text - 1, out), 9u);
  EXPECT_STREQ(text, " -> 1000 ");
  fclose(out);

  EXPECT_EQ(Dump(), " abc  -> 1000  7  2.500000 \n");
}

TEST_F(DumpTest, EachFieldTypeHasItsFormat) {
  // Times print as unsigned 64-bit numbers, so -1 comes out as 2^64 - 1.
  struct Case {
    const char* spec;
    std::string record;
    const char* line;
  } cases[] = {
      {"s string64 k", Record(5, Str("only-key"), ""), " only-key  -> 5 \n"},
      {"s int32 k int64 v", Record(1, HostBytes<int32_t>(-2), HostBytes<int64_t>(-9000000000)),
       " -2  -> 1  -9000000000 \n"},
      {"s int64 k float64 v", Record(2, HostBytes<int64_t>(42), HostBytes<double>(-0.125)), " 42  -> 2  -0.125000 \n"},
      {"s float64 k int32 v", Record(3, HostBytes<double>(1.5), HostBytes<int32_t>(3)), " 1.500000  -> 3  3 \n"},
      {"s string64 k string64 a string64 b int32 c",
       Record(4, Str("k"), Str("first") + Str("second-string") + HostBytes<int32_t>(8)),
       " k  -> 4  first  second-string  8 \n"},
      {"s string64 k", Record(-1, Str("negative-time"), ""), " negative-time  -> 18446744073709551615 \n"},
  };
  for (const Case& c : cases) {
    LoadSpec(c.spec);
    // The record is written twice so that a field read with the wrong size would misplace the
    // start of the second one and spoil its line.
    dir.WriteFile("recovery/F1", c.record + c.record);
    EXPECT_EQ(Dump(), std::string(c.line) + c.line) << c.spec;
  }
}

TEST_F(DumpTest, DirectoryWithoutRecordsPrintsNoLine) {
  LoadSpec("s string64 k");
  dir.WriteFile("recovery/KeyFile", "k");
  EXPECT_EQ(Dump(), " Playback info, only keyfile, no uncovered data,  in " + recovery + " \n");
  // KeyFile is still there, yet an empty record file beside it is enough to suppress the notice.
  dir.WriteFile("recovery/F1", "");
  EXPECT_EQ(Dump(), "");
}

// The dump reads a directory as a replay does: a cut record is named and passed over, and the next
// file is printed.
TEST_F(DumpTest, CutRecordIsNamedAndTheNextFileIsPrinted) {
  LoadSpec("s string64 k int32 v");
  std::string record = Record(7, Str("key"), HostBytes<int32_t>(1));
  // The whole record takes 20 bytes, so the cut copy starts at offset 20 and has 19 bytes.
  dir.WriteFile("recovery/F1", record + record.substr(0, record.size() - 1));
  dir.WriteFile("recovery/F2", Record(8, Str("next"), HostBytes<int32_t>(2)));
  EXPECT_EQ(Dump(), " key  -> 7  1 \nWARNING: Incomplete recovery file\nWARNING: Recovery file " + recovery +
                        "/F1: record cut short at offset 20, 19 bytes skipped; going on with the next file\n"
                        " next  -> 8  2 \n");
}

}  // namespace
