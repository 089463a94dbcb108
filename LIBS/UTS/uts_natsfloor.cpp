// The partitions' confirmed floors, from what went into each recovery file and which files are gone.
#include "uts_natsfloor.h"

#include "utl_assert.h"

// Keeps a queue of recovery files with the highest sequence each holds per partition, and moves
// those sequences into the floors as files are confirmed. Logged adds at the back and Confirm
// takes from the front, which works only while file numbers rise.
suts_NatsFloors::suts_NatsFloors(int partitions) : floors(static_cast<size_t>(partitions), 0) {}

void suts_NatsFloors::Logged(unsigned long file, int partition, uint64_t sequence) {
  if (files.empty() || files.back().number != file) {
    SUTL_ASSERT(files.empty() || files.back().number < file, "recovery files are noted in the order they open");
    files.push_back(File{file, std::vector<uint64_t>(floors.size(), 0)});
  }
  files.back().highest[static_cast<size_t>(partition)] = sequence;
}

void suts_NatsFloors::Confirm(unsigned long oldestFile, bool allConfirmed) {
  // With files 3, 4 and 5 queued and oldestFile 5, files 3 and 4 are folded and 5 stays, unless
  // allConfirmed empties the queue.
  while (!files.empty() && (allConfirmed || files.front().number < oldestFile)) {
    Fold(files.front());
    files.pop_front();
  }
}

void suts_NatsFloors::Fold(const File& file) {
  // A partition with no message in the file has 0 there, so its floor stays.
  for (size_t p = 0; p < floors.size(); ++p) {
    if (file.highest[p] > floors[p]) floors[p] = file.highest[p];
  }
}
