// Fuzz target support: the scratch directory, the record specs and the stored-record check.
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives the fuzz targets their shared surroundings: one scratch directory per process, files and
// folders inside it, and record specs loaded from the texts below. The specs go through the real
// loader, so FuzzSpec writes each text to a scratch file and calls Init on it. In each text the
// first word is the name and the first pair is the key, which FuzzIsStoredRecord checks apart from
// the value fields. An input's first byte picks a spec by position, so reordering the texts
// changes what saved inputs exercise.
constexpr const char* kSpecTexts[kFuzzSpecCount] = {
    "trades string64 key int32 a float64 b", "logs string64 key string64 text int64 n",
    "ticks int32 key int64 v string64 tag",  "ids int64 key",
    "levels float64 key string64 x int32 y",
};

// Empties dir but leaves dir itself; a directory that can't be opened is skipped.
void RemoveFilesIn(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* entry = readdir(d)) {
    // Following "." or ".." would recurse into this directory again or climb out of it.
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    const std::string path = dir + "/" + entry->d_name;
    struct stat status;
    // lstat doesn't follow links, so a link to a directory is unlinked and its target's files
    // stay.
    if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      RemoveFilesIn(path);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
  closedir(d);
}

class Scratch {
 public:
  Scratch() {
    // Targets write files at every run: a memory-backed folder keeps that a hundred times faster than
    // a disk-backed one. TMPDIR, when set, wins.
    const char* tmp = getenv("TMPDIR");
    struct stat shm;
    const char* base = tmp != nullptr && *tmp != '\0'                        ? tmp
                       : stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm"
                                                                             : "/tmp";
    // mkdtemp overwrites the six X's in place with a unique suffix, so it needs a writable buffer,
    // and parallel workers get separate directories.
    std::string pattern = std::string(base) + "/stager-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      perror("fuzz scratch directory");
      abort();
    }
    path = pattern;
  }
  ~Scratch() {
    RemoveFilesIn(path);
    rmdir(path.c_str());
  }
  std::string path;
};

void AbortOnSignal(int) { abort(); }

// The stored size of the field of type at bytes (rest bytes available), or -1 when it does not fit.
long StoredSize(int32_t type, const unsigned char* bytes, long rest) {
  long size = suts_FixedFieldBytes(type);
  if (type == kTypeString64) {
    // The search stops after rest bytes; with rest 0 it finds nothing and the field doesn't fit.
    const void* nul = memchr(bytes, '\0', static_cast<size_t>(rest));
    if (nul == nullptr) return -1;
    // The NUL counts: "hi" is stored in 3 bytes.
    size = static_cast<const unsigned char*>(nul) - bytes + 1;
  }
  return size <= rest ? size : -1;
}

}  // namespace

const std::string& FuzzScratchDir() {
  static Scratch scratch;
  return scratch.path;
}

// The returned reference is the caller's own argument, so it is valid only as long as that string.
const std::string& FuzzWriteFile(const std::string& path, const uint8_t* bytes, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  // fclose is checked too, since buffered bytes may fail to reach the file only then.
  if (f == nullptr || fwrite(bytes, 1, size, f) != size || fclose(f) != 0) {
    perror(path.c_str());
    abort();
  }
  return path;
}

std::string FuzzEmptyDir(const std::string& name) {
  const std::string path = FuzzScratchDir() + "/" + name;
  // On a repeated call mkdir fails because the directory exists, and its old contents are removed.
  if (mkdir(path.c_str(), 0700) != 0) RemoveFilesIn(path);
  return path;
}

const suts_tsspec& FuzzSpec(uint8_t selector) {
  static suts_tsspec specs[kFuzzSpecCount];
  static bool loaded = false;
  if (!loaded) {
    for (int i = 0; i < kFuzzSpecCount; ++i) {
      const std::string path = FuzzScratchDir() + "/spec" + std::to_string(i);
      FuzzWriteFile(path, reinterpret_cast<const uint8_t*>(kSpecTexts[i]), strlen(kSpecTexts[i]));
      if (specs[i].Init(path.c_str()) != kSpecLoaded) abort();
    }
    loaded = true;
  }
  // Selector 7 gives 7 % 5 = 2, the "ticks" spec.
  return specs[selector % kFuzzSpecCount];
}

bool FuzzIsStoredRecord(const suts_tsspec& spec, const sutl_RawBytefield& key, const sutl_RawBytefield& value) {
  // The size runs to the first NUL, so a key "a\0b\0" measures 2 against a length of 4 and is
  // rejected.
  if (StoredSize(spec.fieldTypes[0], key.Data(), key.length) != key.length) return false;
  long offset = 0;
  for (int32_t i = 1; i < spec.numFields; ++i) {
    long size = StoredSize(spec.fieldTypes[i], value.Data() + offset, value.length - offset);
    if (size < 0) return false;
    offset += size;
  }
  // Leftover bytes fail the check; a spec with only a key, such as "ids", needs an empty value.
  return offset == value.length;
}

void FuzzAbortOnInternalError() { signal(SIGINT, AbortOnSignal); }
