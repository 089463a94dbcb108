// Tests of the whole-buffer file helpers: complete writes and reads, and the results and messages
// when a write stops part way or cannot start.
#include "utl_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scratch_dir.h"
#include "stderr_capture.h"

namespace {

TEST(FileIo, WritesAndReadsWholeBuffers) {
  ScratchDir dir;
  std::string path = dir.File("data");
  std::vector<char> data(3 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0700);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sutl_FileWrite(fd, data.data(), data.size()), static_cast<long>(data.size()));
  close(fd);
  fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> back(data.size() + 10);
  // A read that asks for more than the file holds returns what there is.
  EXPECT_EQ(sutl_FileRead(fd, back.data(), back.size()), static_cast<int>(data.size()));
  back.resize(data.size());
  EXPECT_EQ(back, data);
  EXPECT_EQ(sutl_FileRead(fd, back.data(), 1), 0);
  close(fd);
}

TEST(FileIo, WriteThatCannotStartReportsAndReturnsZero) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(StderrOf([&] { EXPECT_EQ(sutl_FileWrite(fd, "abc", 3), 0); }).rfind("sutl_FileWrite error: : ", 0), 0u);
  char byte;
  EXPECT_EQ(StderrOf([&] { EXPECT_EQ(sutl_FileRead(-1, &byte, 1), -1); }).rfind("sutl_FileRead error: : ", 0), 0u);
  close(fd);
}

// Writes 300 bytes under a file size limit of 100; exits 0 when the result is the negated count
// written (-100).
[[noreturn]] void WriteBeyondSizeLimit(const std::string& path) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {100, 100};
  setrlimit(RLIMIT_FSIZE, &limit);
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0700);
  std::vector<char> data(300, 'x');
  long written = sutl_FileWrite(fd, data.data(), data.size());
  _exit(written == -100 ? 0 : 1);
}

TEST(FileIoDeathTest, WriteStoppedPartWayReturnsNegatedCount) {
  ScratchDir dir;
  EXPECT_EXIT(WriteBeyondSizeLimit(dir.File("limited")), testing::ExitedWithCode(0),
              testing::StartsWith("sutl_FileWrite error: : "));
}

}  // namespace
