// Tests of the stager-dump program run as a child process: it prints a directory written by the recovery
// writer one line per record, lists past what it cannot read, explains its use, and refuses bad
// arguments with a non-zero status.
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "recovery_bytes.h"
#include "scratch_dir.h"
#include "uts_stgrecovery.h"

namespace {

// RunDump fills this by position, so the order of the members matters. A child ended by a signal
// gives -1, which cannot be mistaken for an exit status the tests expect.
struct Outcome {
  int exitStatus;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Waits for the child before reading the two files, since their text is complete only once it has
// ended. Each call uses the same file names in dir, so a test that runs the tool repeatedly relies
// on the texts returned here, not on the files.
Outcome RunDump(const ScratchDir& dir, const std::vector<std::string>& args) {
  std::string outPath = dir.File("dump.out"), errPath = dir.File("dump.err");
  ChildProcess child(BuiltProgram("stager-dump"), args, outPath, errPath);
  EXPECT_TRUE(child.Wait(60));
  int status = child.Status();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFileText(outPath), ReadFileText(errPath)};
}

// Returns a field with its own copy of the bytes; the caller releases it with Free, as the writer
// test does after each LogRecord.
sutl_RawBytefield Bytes(const void* data, size_t size) {
  sutl_RawBytefield field;
  field.Allocate(static_cast<int32_t>(size));
  memcpy(field.Data(), data, size);
  return field;
}

TEST(DumpToolTest, PrintsEveryRecordTheWriterLeftBehind) {
  ScratchDir dir;
  std::string spec = dir.WriteFile("spec", "trades\nstring64 venue\nint32 size\nfloat64 price\n");
  std::string recovery = dir.MakeSubdir("recovery");
  {
    // The writer lives in a block of its own, so it is terminated and destroyed before the dump
    // opens the directory.
    suts_StgRecovery writer(recovery.c_str());
    for (int i = 0; i < 3; ++i) {
      std::string key = "venue" + std::to_string(i);
      // The values packed in the order of the spec: 4 bytes of int32, then 8 of float64. A struct
      // of the two could be padded, so they are copied in separately.
      unsigned char value[12];
      int32_t size = 10 * i;
      double price = 0.5 + i;
      memcpy(value, &size, 4);
      memcpy(value + 4, &price, 8);
      // The key keeps its terminating null: "venue0" is logged as 7 bytes.
      sutl_RawBytefield k = Bytes(key.c_str(), key.size() + 1), v = Bytes(value, sizeof value);
      writer.LogRecord(1000 + i, k, v);
      k.Free();
      v.Free();
    }
    writer.Terminate();  // the records were never confirmed: F1 stays
  }
  Outcome run = RunDump(dir, {spec, recovery});
  EXPECT_EQ(run.exitStatus, 0);
  // The records are printed on standard error, so standard output stays empty.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            " venue0  -> 1000  0  0.500000 \n"
            " venue1  -> 1001  10  1.500000 \n"
            " venue2  -> 1002  20  2.500000 \n");
}

// The dump reads a damaged directory as a replay does: what cannot be read is named and passed over,
// and every other file is listed.
TEST(DumpToolTest, ListsEveryFilePastACutFileAndADirectory) {
  ScratchDir dir;
  std::string spec = dir.WriteFile("spec", "ids\nstring64 id\nint32 n\n");
  std::string recovery = dir.MakeSubdir("recovery");
  auto record = [](long time, const std::string& key, int32_t n) { return Record(time, Str(key), HostBytes(n)); };
  // F1 holds one whole record of 18 bytes and the first 10 bytes of a second, hence offset 18 and
  // 10 bytes skipped in the warning.
  dir.WriteFile("recovery/F1", record(1, "a", 1) + record(2, "b", 2).substr(0, 10));
  dir.MakeSubdir("recovery/F2");
  dir.WriteFile("recovery/F3", record(3, "c", 3));
  Outcome run = RunDump(dir, {spec, recovery});
  EXPECT_EQ(run.exitStatus, 0);
  // Comparing the whole text also fixes the order: a warning stands where its file comes, between
  // the records of F1 and F3.
  EXPECT_EQ(run.err, " a  -> 1  1 \nWARNING: Incomplete recovery file\nWARNING: Recovery file " + recovery +
                         "/F1: record cut short at offset 18, 10 bytes skipped; going on with the next file\n"
                         "WARNING: Recovery file " +
                         recovery + "/F2 is a directory; skipped\n c  -> 3  3 \n");
}

TEST(DumpToolTest, HelpDescribesTheCommand) {
  ScratchDir dir;
  Outcome run = RunDump(dir, {"--help"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out.rfind("Usage: stager-dump SPECFILE DIRECTORY\n", 0), 0u);
  EXPECT_EQ(run.err, "");
}

TEST(DumpToolTest, RefusesBadArgumentsWithAReason) {
  ScratchDir dir;
  std::string spec = dir.WriteFile("spec", "s string64 k\n");
  std::string empty = dir.WriteFile("empty-spec", "nofields\n");
  std::string recovery = dir.MakeSubdir("recovery");
  // Wrong usage ends with status 8, a spec file or directory that cannot be used with 1.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{}, 8, "Usage: stager-dump SPECFILE DIRECTORY\n"},
      {{spec}, 8, "Usage: stager-dump SPECFILE DIRECTORY\n"},
      {{spec, recovery, "extra"}, 8, "Usage: stager-dump SPECFILE DIRECTORY\n"},
      {{"--bogus", spec, recovery}, 8, "stager-dump: unknown option: --bogus\n"},
      {{dir.File("absent-spec"), recovery}, 1, "ERROR suts_tspec: Cannot open specfile " + dir.File("absent-spec")},
      {{empty, recovery}, 1, "stager-dump: the spec file " + empty + " declares no field\n"},
      {{spec, dir.File("absent")}, 1, "stager-dump: cannot open directory " + dir.File("absent") + ": "},
  };
  for (const Case& c : cases) {
    Outcome run = RunDump(dir, c.args);
    EXPECT_EQ(run.exitStatus, c.status) << run.err;
    // Only the start is compared, as the system's own reason may follow the message.
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
  }
}

}  // namespace
