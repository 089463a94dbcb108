// Tests of the lock types and scope guards: a guard releases its lock on every way out of its scope,
// read guards share the lock, and a condition variable wait hands the mutex over and takes it back.
#include "utl_lock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Takes the mutex in a guard and leaves the scope early when asked to.
int TakeAndLeave(sutl_Mutex& mutex, bool early) {
  sutl_MutexLock hold(mutex);
  if (early) return 1;
  return 2;
}

TEST(UtlLock, MutexGuardReleasesOnEveryReturn) {
  sutl_Mutex mutex;
  EXPECT_EQ(TakeAndLeave(mutex, true), 1);
  EXPECT_EQ(TakeAndLeave(mutex, false), 2);
  // A second thread can take it: a guard that had leaked the lock would block it for ever.
  std::thread other([&] { sutl_MutexLock hold(mutex); });
  other.join();
}

TEST(UtlLock, ReadGuardsShareAndWriteGuardReleases) {
  sutl_RwLock lock;
  {
    sutl_ReadLock first(lock);
    std::thread reader([&] { sutl_ReadLock second(lock); });
    reader.join();  // would hang if a read guard excluded other readers
  }
  { sutl_WriteLock only(lock); }
  std::thread reader([&] { sutl_ReadLock after(lock); });
  reader.join();  // would hang if the write guard had kept the lock
}

TEST(UtlLock, ConditionWaitReleasesTheMutexAndRetakesIt) {
  sutl_Mutex mutex;
  sutl_CondVar changed;
  int stage = 0;
  std::thread other([&] {
    sutl_MutexLock hold(mutex);
    stage = 1;
    changed.Broadcast();
    while (stage != 2) changed.Wait(mutex);
  });
  {
    sutl_MutexLock hold(mutex);
    while (stage != 1) changed.Wait(mutex);
    stage = 2;
    changed.Broadcast();
  }
  other.join();
  sutl_MutexLock hold(mutex);
  EXPECT_EQ(stage, 2);
}

}  // namespace
