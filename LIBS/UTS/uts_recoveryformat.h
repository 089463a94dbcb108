// The recovery directory and recovery file format, shared by the code that writes recovery files and the
// code that reads them back. docs/recovery-files.md describes the same format in prose.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "uts_tsspec.h"

// One recovery record, integers in host byte order, no padding between records and no file header:
//   offset 0   8 bytes  time stamp (signed 64-bit)
//   offset 8   4 bytes  value length V (signed 32-bit)
//   offset 12  K bytes  key (field 0 in stored form; K follows from the type of field 0)
//   offset 12+K V bytes value (fields 1 .. n-1 in stored form, concatenated)
constexpr int kRecoveryValueLengthBytes = 4;
constexpr int kRecoveryHeaderBytes = kTimeStampBytes + kRecoveryValueLengthBytes;  // 12

// The mode of every file the stager creates in a recovery directory (recovery files and the key file).
constexpr unsigned kRecoveryDirFileMode = 0700;

// The reader's read buffer, and the least (and default) block buffer of the writer; files are written
// in whole blocks of the writer's size while they are open.
constexpr int kRecoveryBlockSize = 4096;
// The stager's writer block: sixteen blocks, so that the log goes out in 64 KiB writes.
constexpr int kRecoveryWriteBlockSize = 16 * kRecoveryBlockSize;
// The least size of a recovery record: the header and a key of one byte (a string64's zero byte), no
// value. So n records logged after a record cover at least n times this many bytes.
constexpr int kRecoveryMinRecordBytes = kRecoveryHeaderBytes + 1;

// Roll-over threshold of a new writer, in bytes: the open file is closed at the first record end once
// this many bytes have been passed to the file system. The threshold moves by this factor, never below
// the initial value, when the backlog grows past kRecoveryBacklogFactor times the threshold or falls
// below it.
constexpr unsigned long kRecoveryInitialThreshold = 10000;
// The largest backlog limit a stager takes (--max-backlog, and stager-run's max-backlog key): 2^62
// bytes, far beyond any disk, and small enough that a limit in K, M or G still fits in 64 bits.
constexpr uint64_t kRecoveryMaxBacklogBytes = uint64_t{1} << 62;
constexpr unsigned long kRecoveryThresholdFactor = 10;
constexpr unsigned long kRecoveryBacklogFactor = 5;

// Directory entries: recovery files are kRecoveryFilePrefix and decimal digits; the organizer's key
// file and names beginning with a dot are left alone; any other name is illegal.
constexpr char kRecoveryFilePrefix = 'F';
constexpr char kRecoveryKeyFileName[] = "KeyFile";
constexpr char kRecoveryHiddenPrefix = '.';

// Whether a scan of a recovery directory for recovery files passes over the entry name: the key file
// and every name beginning with kRecoveryHiddenPrefix ("." and ".." among them). Every such scan uses
// this rule, the stager's and its tools'.
inline bool suts_RecoveryScanSkips(const char* name) {
  return name[0] == kRecoveryHiddenPrefix || strcmp(name, kRecoveryKeyFileName) == 0;
}

// The name of recovery file fileNumber: kRecoveryFilePrefix and the number in decimal ("F12").
std::string suts_RecoveryFileName(unsigned long fileNumber);
// The path of recovery file fileNumber in directory: the directory, a slash and the file's name.
// Returns a malloc'ed string that the caller frees.
char* suts_RecoveryFilePath(const char* directory, unsigned long fileNumber);
