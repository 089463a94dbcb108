// Recovery file paths: the one place that spells the name of a recovery file.
#include "uts_recoveryformat.h"

#include <stdio.h>
#include <stdlib.h>

char* suts_RecoveryFilePath(const char* directory, unsigned long fileNumber) {
  int length = snprintf(nullptr, 0, "%s/F%lu", directory, fileNumber);
  char* path = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (path == nullptr) {
    perror("suts_RecoveryFilePath");
    abort();
  }
  snprintf(path, static_cast<size_t>(length) + 1, "%s/F%lu", directory, fileNumber);
  return path;
}
