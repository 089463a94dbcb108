// The confirmed floors of the stream partitions a stager takes: for each recovery file, the highest
// stream sequence of each partition whose records went into it, so that once the recovery writer has
// removed a file (every record in it confirmed: shipped and, with acknowledged passes, acknowledged)
// every message of that partition up to that sequence is confirmed. The recovery writer stays as it is:
// the floors follow from its Snapshot alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <vector>

// Main thread only (the intake's); every member is that thread's.
// Invariants:
//   1. files is ordered by file number, strictly increasing.
//   2. floors never decrease.
class suts_NatsFloors {
 public:
  explicit suts_NatsFloors(int partitions);

  // The records of the message at stream sequence sequence of partition went into recovery files up
  // to file (the open file once the message was logged). Sequences of one partition come in rising order.
  void Logged(unsigned long file, int partition, uint64_t sequence);
  // The recovery writer has removed every file below oldestFile; allConfirmed: it holds no unconfirmed
  // record at all (then every message noted so far is confirmed, the open file's included).
  void Confirm(unsigned long oldestFile, bool allConfirmed);
  // Every message of partition up to this sequence is confirmed (0: none known).
  uint64_t Floor(int partition) const { return floors[static_cast<size_t>(partition)]; }
  // Files with messages not yet known to be confirmed.
  size_t PendingFiles() const { return files.size(); }

 private:
  struct File {
    unsigned long number;
    std::vector<uint64_t> highest;  // per partition; 0 when none of its messages went into the file
  };
  void Fold(const File& file);

  std::deque<File> files;
  std::vector<uint64_t> floors;
};
