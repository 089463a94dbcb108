// The data directory as numbered generations: gen-000001, gen-000002, ..., one recovery directory per
// run of the stager, and gen-NNNNNN.removing for a generation whose removal has begun.
//
// The rules that keep every record until it is shipped or replayed, whatever moment stager-run dies:
//  1. A generation is removed only when it holds no record file (only its key file, or nothing), or
//     once a newer generation has said that its replay of it is done.
//  2. Removal first renames the generation to gen-NNNNNN.removing (one atomic step), then empties and
//     removes it; a .removing directory found at start is garbage and is removed.
//  3. A new generation is numbered above every generation ever seen in the directory, so the newest
//     generation is always the last one made.
#pragma once

#include <string>
#include <vector>

struct Generation {
  unsigned long number = 0;
  std::string path;
  bool holdsRecords = false;  // any entry besides the key file and dot files
};

class Generations {
 public:
  explicit Generations(std::string directory) : dataDir(std::move(directory)) {}

  // Creates the data directory when missing (its parent must exist).
  bool EnsureDataDir();
  // Finishes interrupted removals, removes every generation that holds no record (rule 1), and fills
  // withRecords with the generations that hold records, oldest first.
  bool Tidy(std::vector<Generation>& withRecords);
  // Makes the next generation (rule 3).
  bool Create(Generation& made);
  // Removes a generation (rule 2); why is said on the line that reports it.
  bool Remove(const Generation& generation, const std::string& why);

  const std::string& DataDir() const { return dataDir; }

 private:
  bool Scan(std::vector<Generation>& found, std::vector<std::string>& removing);

  std::string dataDir;
  unsigned long highest = 0;  // the highest generation number seen so far
};
