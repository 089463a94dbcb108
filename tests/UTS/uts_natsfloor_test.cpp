// The confirmed floors against a model of the recovery writer: records of messages go into numbered
// files, files are removed in any order once confirmed, and a floor must never pass a message that
// still has a record in a file that is not removed.
#include "uts_natsfloor.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace {

TEST(NatsFloors, AFloorRisesOnlyPastFilesThatAreGone) {
  suts_NatsFloors floors(2);
  floors.Logged(1, 0, 10);
  floors.Logged(1, 1, 11);
  floors.Logged(2, 0, 12);  // partition 1 has nothing in file 2
  floors.Logged(3, 1, 13);
  floors.Confirm(1, false);  // file 1 still there
  EXPECT_EQ(floors.Floor(0), 0u);
  EXPECT_EQ(floors.Floor(1), 0u);
  floors.Confirm(3, false);  // files 1 and 2 gone
  EXPECT_EQ(floors.Floor(0), 12u);
  EXPECT_EQ(floors.Floor(1), 11u);
  EXPECT_EQ(floors.PendingFiles(), 1u);
  floors.Confirm(3, true);  // nothing unconfirmed at all: the open file's messages too
  EXPECT_EQ(floors.Floor(1), 13u);
  EXPECT_EQ(floors.PendingFiles(), 0u);
}

// A random run: messages spread their records over one or two files (a roll-over inside a message);
// files are confirmed out of order, as passes confirm them, and removed only once whole and closed. At
// every step the floor of each partition is at most the highest sequence all of whose records are in
// removed files, and at the end, with everything confirmed, it is the last sequence.
TEST(NatsFloors, NeverPassesAMessageWithARecordInAFileStillPresent) {
  std::mt19937 random(20261231);
  constexpr int kPartitions = 3;
  suts_NatsFloors floors(kPartitions);
  std::map<uint64_t, std::set<unsigned long>> filesOfMessage;  // sequence -> files its records are in
  std::map<uint64_t, int> partitionOf;
  std::set<unsigned long> present = {1};
  unsigned long open = 1;
  uint64_t sequence = 0;
  uint64_t last[kPartitions] = {};
  for (int step = 0; step < 2000; ++step) {
    const int partition = static_cast<int>(random() % kPartitions);
    ++sequence;
    partitionOf[sequence] = partition;
    filesOfMessage[sequence].insert(open);
    if (random() % 8 == 0) {  // the open file rolls over inside the message
      ++open;
      present.insert(open);
      filesOfMessage[sequence].insert(open);
    }
    floors.Logged(open, partition, sequence);
    last[partition] = sequence;
    if (random() % 3 == 0 && present.size() > 1) {  // some closed file is confirmed and removed
      auto victim = present.begin();
      std::advance(victim, static_cast<long>(random() % (present.size() - 1)));
      present.erase(victim);
    }
    floors.Confirm(*present.begin(), false);
    for (int p = 0; p < kPartitions; ++p) {
      const uint64_t floor = floors.Floor(p);
      if (floor == 0) continue;
      for (const auto& [seq, files] : filesOfMessage) {
        if (seq > floor || partitionOf[seq] != p) continue;
        for (unsigned long file : files) ASSERT_EQ(present.count(file), 0u) << "sequence " << seq;
      }
    }
  }
  floors.Confirm(open, true);
  for (int p = 0; p < kPartitions; ++p) EXPECT_EQ(floors.Floor(p), last[p]);
}

}  // namespace
