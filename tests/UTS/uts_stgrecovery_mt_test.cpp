// Tests of the recovery writer with a confirming thread: Mark from a second thread runs against logging
// and roll-over on the main thread, removes each closed file at its last confirmation and never the
// open file. Run under the thread sanitizer.
#include <string.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "stderr_capture.h"
#include "uts_stgrecovery.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Hands recovery file references from the logging thread to the confirming thread, like the way from
// the receiver to the shipper. A null reference ends the confirming thread.
class RefChannel {
 public:
  void Put(void* ref) {
    std::lock_guard<std::mutex> hold(mutex);
    refs.push_back(ref);
    ready.notify_one();
  }
  void* Take() {
    std::unique_lock<std::mutex> hold(mutex);
    ready.wait(hold, [this] { return !refs.empty(); });
    void* ref = refs.front();
    refs.pop_front();
    return ref;
  }

 private:
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<void*> refs;
};

TEST(RecoveryWriterThreadsTest, MarkFromAnotherThreadRemovesClosedFilesAndNeverTheOpenOne) {
  ScratchDir dir;
  suts_StgRecovery writer(dir.Path().c_str());
  RefChannel channel;
  long marked = 0;
  std::thread confirmer([&] {
    for (void* ref = channel.Take(); ref != nullptr; ref = channel.Take()) {
      writer.Mark(ref);
      if (++marked % 4096 == 0) writer.PrintStatus();
    }
  });

  sutl_RawBytefield key;
  key.Allocate(4);
  memcpy(key.Data(), "key", 4);
  sutl_RawBytefield value;
  value.Allocate(100);
  memset(value.Data(), 7, 100);

  StderrCapture capture;
  const long kRecords = 40000;  // about 4.6 MB: many roll-overs while the confirmer runs behind
  unsigned long openNumber = 1;
  for (long i = 0; i < kRecords; ++i) {
    channel.Put(writer.LogRecord(i, key, value));
    if (writer.Snapshot().openFile != openNumber) {
      openNumber = writer.Snapshot().openFile;
      EXPECT_TRUE(Exists(dir.File("F" + std::to_string(openNumber))));
    }
  }
  channel.Put(nullptr);
  confirmer.join();
  capture.Take();

  EXPECT_EQ(marked, kRecords);
  EXPECT_GT(openNumber, 10u);
  // Every closed file was confirmed completely and is gone; the open file stays until Terminate.
  const suts_StgRecoveryStats stats = writer.Snapshot();
  ASSERT_EQ(stats.files, 1);
  EXPECT_EQ(stats.oldestFile, openNumber);
  EXPECT_EQ(stats.openFile, openNumber);
  EXPECT_EQ(stats.unconfirmed, 0u);
  EXPECT_EQ(stats.backlogBytes, 0u);
  for (unsigned long n = 1; n < openNumber; ++n) EXPECT_FALSE(Exists(dir.File("F" + std::to_string(n)))) << n;
  EXPECT_TRUE(Exists(dir.File("F" + std::to_string(openNumber))));
  writer.Terminate();
  EXPECT_FALSE(Exists(dir.File("F" + std::to_string(openNumber))));
  key.Free();
  value.Free();
}

}  // namespace
