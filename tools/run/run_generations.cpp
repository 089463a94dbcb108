// The data directory's generations (see run_generations.h for the rules they keep).
#include "run_generations.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "run_log.h"
#include "uts_recoveryformat.h"

namespace {

// Finds, creates and removes the numbered generation directories. Scan reads what is on disk and
// raises highest, from which Create takes the next number, so a scan has to come first for
// existing directories to be counted. Removal renames a directory before deleting its files, so
// one that was cut short can be told by its name and Tidy finishes it. Tidy also drops generations
// without records and hands back the rest in number order.
constexpr const char kPrefix[] = "gen-";
constexpr const char kRemovingSuffix[] = ".removing";

// The number of a name "gen-" followed by digits and then suffix (exactly), or 0.
unsigned long NumberOf(const char* name, const char* suffix) {
  // sizeof counts the closing null character too, so 1 is taken off to get the 4 characters of
  // "gen-".
  const size_t prefix = sizeof kPrefix - 1;
  if (strncmp(name, kPrefix, prefix) != 0) return 0;
  const char* digits = name + prefix;
  size_t count = 0;
  while (digits[count] >= '0' && digits[count] <= '9') ++count;
  // Eighteen digits stay below 10^18, which a 64-bit unsigned long holds, so strtoul cannot
  // overflow. With an empty suffix "gen-000012" gives 12 and "gen-000012.removing" gives 0.
  if (count == 0 || count > 18 || strcmp(digits + count, suffix) != 0) return 0;
  return strtoul(digits, nullptr, 10);
}

std::string Name(unsigned long number) {
  char name[32];
  // Six digits is a minimum: 7 becomes "gen-000007" and 1234567 becomes "gen-1234567", which
  // NumberOf reads back as well.
  snprintf(name, sizeof name, "%s%06lu", kPrefix, number);
  return name;
}

// Whether the directory holds anything besides the key file and dot files; -1 when it cannot be read.
int HoldsRecords(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int holds = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (suts_RecoveryScanSkips(entry->d_name)) continue;
    holds = 1;
  }
  closedir(dir);
  return holds;
}

// Removes the files of a directory, then the directory. A generation holds plain files only.
bool RemoveTree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return RunSay("cannot open %s to remove it: %s", path.c_str(), strerror(errno)), false;
  bool good = true;
  while (struct dirent* entry = readdir(dir)) {
    // Other dot files are deleted too, though HoldsRecords may pass over them, because rmdir needs
    // an empty directory.
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    const std::string file = path + "/" + entry->d_name;
    if (unlink(file.c_str()) != 0) {
      RunSay("cannot remove %s: %s", file.c_str(), strerror(errno));
      good = false;
    }
  }
  closedir(dir);
  if (good && rmdir(path.c_str()) != 0) {
    RunSay("cannot remove %s: %s", path.c_str(), strerror(errno));
    good = false;
  }
  return good;
}

}  // namespace

bool Generations::EnsureDataDir() {
  // errno is looked at only after mkdir has failed; a directory that is already there counts as
  // success.
  if (mkdir(dataDir.c_str(), 0750) == 0 || errno == EEXIST) return true;
  RunSay("cannot create the data directory %s: %s", dataDir.c_str(), strerror(errno));
  return false;
}

bool Generations::Scan(std::vector<Generation>& found, std::vector<std::string>& removing) {
  DIR* dir = opendir(dataDir.c_str());
  if (dir == nullptr) {
    RunSay("cannot read the data directory %s: %s", dataDir.c_str(), strerror(errno));
    return false;
  }
  while (struct dirent* entry = readdir(dir)) {
    const std::string path = dataDir + "/" + entry->d_name;
    // NumberOf gives 0 for a name that does not match, so each branch runs only for a real number.
    if (unsigned long number = NumberOf(entry->d_name, "")) {
      found.push_back({number, path, false});
      highest = std::max(highest, number);
    } else if (unsigned long old = NumberOf(entry->d_name, kRemovingSuffix)) {
      removing.push_back(path);
      // Half-removed directories count as well, so their numbers are not used again: gen-000003
      // beside gen-000004.removing makes the next one gen-000005.
      highest = std::max(highest, old);
    }
  }
  closedir(dir);
  // readdir promises no order, and sorting by name would put gen-1000000 before gen-999999.
  std::sort(found.begin(), found.end(), [](const Generation& a, const Generation& b) { return a.number < b.number; });
  for (Generation& generation : found) {
    const int holds = HoldsRecords(generation.path);
    if (holds < 0) {
      RunSay("cannot read the generation %s: %s", generation.path.c_str(), strerror(errno));
      return false;
    }
    generation.holdsRecords = holds == 1;
  }
  return true;
}

bool Generations::Tidy(std::vector<Generation>& withRecords) {
  std::vector<Generation> found;
  std::vector<std::string> removing;
  if (!Scan(found, removing)) return false;
  // Scan has closed the data directory by now, so nothing is deleted while it is being listed.
  for (const std::string& path : removing) {
    RunSay("finishing the removal of %s", path.c_str());
    if (!RemoveTree(path)) return false;
  }
  withRecords.clear();
  for (const Generation& generation : found) {
    if (generation.holdsRecords) {
      withRecords.push_back(generation);
    } else if (!Remove(generation, "it holds no record")) {
      return false;
    }
  }
  return true;
}

bool Generations::Create(Generation& made) {
  made.number = highest + 1;
  made.path = dataDir + "/" + Name(made.number);
  made.holdsRecords = false;
  if (mkdir(made.path.c_str(), 0700) != 0) {
    RunSay("cannot create the generation %s: %s", made.path.c_str(), strerror(errno));
    return false;
  }
  // Raised only once the directory exists, so a failed attempt does not use up a number.
  highest = made.number;
  return true;
}

bool Generations::Remove(const Generation& generation, const std::string& why) {
  // After the rename a partly deleted directory can no longer be taken for a whole generation.
  const std::string removing = generation.path + kRemovingSuffix;
  if (rename(generation.path.c_str(), removing.c_str()) != 0) {
    RunSay("cannot rename %s to %s: %s", generation.path.c_str(), removing.c_str(), strerror(errno));
    return false;
  }
  RunSay("generation %lu removed: %s", generation.number, why.c_str());
  // False here means that the rename is done but something is left, which a later Tidy picks up.
  return RemoveTree(removing);
}
