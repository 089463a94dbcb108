// Recovery file names and paths: every user builds the name of a recovery file here.
#include "uts_recoveryformat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utl_log.h"

std::string suts_RecoveryFileName(unsigned long fileNumber) { return kRecoveryFilePrefix + std::to_string(fileNumber); }

char* suts_RecoveryFilePath(const char* directory, unsigned long fileNumber) {
  const std::string path = std::string(directory) + '/' + suts_RecoveryFileName(fileNumber);
  char* copy = strdup(path.c_str());
  if (copy == nullptr) {
    sutl_LogErrno(sutl_LogLevel::kError, "", "suts_RecoveryFilePath");
    abort();
  }
  return copy;
}
