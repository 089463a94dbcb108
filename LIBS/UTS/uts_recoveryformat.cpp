// Recovery file paths: every user builds the name of a recovery file here.
#include "uts_recoveryformat.h"

#include <stdio.h>
#include <stdlib.h>

char* suts_RecoveryFilePath(const char* directory, unsigned long fileNumber) {
  int length = snprintf(nullptr, 0, kRecoveryFilePathFormat, directory, fileNumber);
  char* path = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (path == nullptr) {
    perror("suts_RecoveryFilePath");
    abort();
  }
  snprintf(path, static_cast<size_t>(length) + 1, kRecoveryFilePathFormat, directory, fileNumber);
  return path;
}
