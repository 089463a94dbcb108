// The durability setting (--sync-interval): when a file that has been written is forced to stable
// storage with fdatasync. With no interval nothing is ever synced; with an interval of MS milliseconds
// a file holding unsynced bytes is synced at most every MS milliseconds where its writer checks
// (MaybeSync), and at once where the writer must be durable (SyncNow: the log's roll-overs and
// write-outs). Every sync is counted in the metrics.
#pragma once

#include <stdint.h>

class suts_StgCounter;

// The interval meaning "never sync" (the default).
constexpr long kNoSyncInterval = -1;

// One per synced file; used only by the thread that writes the file.
class suts_StgSyncPolicy {
 public:
  // intervalMillis: kNoSyncInterval, or 0 and above (0: every MaybeSync with unsynced bytes syncs).
  // Each sync adds one to syncs, which the file's writing thread alone updates.
  suts_StgSyncPolicy(long intervalMillis, suts_StgCounter& syncs);

  bool Enabled() const { return intervalNanos >= 0; }
  // Bytes were passed to the file system for the file.
  void Wrote() { unsynced = true; }
  // Syncs fd when enabled, the file holds unsynced bytes and the interval has passed since the last
  // sync. A failed sync is an internal error naming `what` and the file's path (the data may not be on
  // disk).
  void MaybeSync(int fd, const char* what, const char* path);
  // Syncs fd when enabled and the file holds unsynced bytes, however recent the last sync.
  void SyncNow(int fd, const char* what, const char* path);

 private:
  void Sync(int fd, const char* what, const char* path);

  suts_StgCounter& syncs;
  int64_t intervalNanos;   // negative: never sync
  uint64_t lastSyncNanos;  // monotonic time of the last sync (or of the policy's creation)
  bool unsynced;           // bytes written since the last sync
};
