// The sync policy: the interval check on the monotonic clock and the counted, checked fdatasync.
#include "uts_stgsync.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "utl_assert.h"
#include "utl_clock.h"
#include "utl_file.h"
#include "utl_log.h"
#include "utl_sys.h"
#include "uts_stgmetrics.h"

namespace {

constexpr int64_t kNanosPerMilli = 1000000;

}  // namespace

// An interval of 250 becomes 250000000 ns, and any negative one becomes -1. The creation time
// stands in for a last sync, so with a positive interval the first MaybeSync to sync comes at
// least one interval later.
suts_StgSyncPolicy::suts_StgSyncPolicy(long intervalMillis, suts_StgCounter& syncCounter)
    : syncs(syncCounter),
      intervalNanos(intervalMillis < 0 ? -1 : static_cast<int64_t>(intervalMillis) * kNanosPerMilli),
      lastSyncNanos(sutl_MonotonicNanos()),
      unsynced(false) {}

void suts_StgSyncPolicy::MaybeSync(int fd, const char* what, const char* path) {
  if (!unsynced || intervalNanos < 0) return;
  // An interval of 0 skips the clock check. Returning early leaves unsynced set, so a later call
  // still syncs these bytes.
  if (intervalNanos > 0 && sutl_MonotonicNanos() - lastSyncNanos < static_cast<uint64_t>(intervalNanos)) return;
  Sync(fd, what, path);
}

void suts_StgSyncPolicy::SyncNow(int fd, const char* what, const char* path) {
  if (unsynced && intervalNanos >= 0) Sync(fd, what, path);
}

void suts_StgSyncPolicy::Sync(int fd, const char* what, const char* path) {
  int result;
  // A sync interrupted by a signal is simply repeated; other errors end the loop.
  do {
    result = sutl_TheSys().Fsync(fd);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    sutl_Log(sutl_LogLevel::kError, "", "ERROR: %s could not be synced to stable storage: %s\n", what, strerror(errno));
    sutl_ReportFileFailure("sync", path, errno);
    SUTL_INTERNAL_ERROR("ERROR, Sync failed!\n");
  }
  syncs.Add();
  // Read after the sync, so a slow sync does not use up the next interval.
  lastSyncNanos = sutl_MonotonicNanos();
  unsynced = false;
}
