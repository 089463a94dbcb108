// The recovery playback: reads recovery records back from a recovery directory, one per QNext call,
// file by file in increasing file number, each from its beginning to its end. It never changes or
// removes a file and, once finished, never resumes.
#pragma once

#include <stdint.h>

#include "utl_bytefield.h"
#include "uts_recoveryformat.h"

struct suts_tsspec;

// One record as read back. key and value lengths are the stored sizes; storage of more than 12 bytes
// was allocated by QNext and belongs to the caller after a successful QNext.
struct suts_StgEntry {
  long time;
  sutl_RawBytefield key;    // field 0 in stored form
  sutl_RawBytefield value;  // fields 1 .. n-1 in stored form, concatenated
};

// Used by one thread at a time (its owner's lock, or its owner's own thread). The record specification
// must outlive the playback.
class suts_StgRecoveryPlayback {
 public:
  // Positions on the lowest-numbered recovery file, or finishes at once (after a message naming the
  // directory) when there is none. Aborts when the directory cannot be read or holds an illegal name.
  suts_StgRecoveryPlayback(const suts_tsspec& spec, const char* directory);
  // Frees the directory copy and closes the current file if one is open.
  ~suts_StgRecoveryPlayback();
  suts_StgRecoveryPlayback(const suts_StgRecoveryPlayback&) = delete;
  suts_StgRecoveryPlayback& operator=(const suts_StgRecoveryPlayback&) = delete;

  // Opens the lowest-numbered recovery file; returns its number, or -1 when there is none to open.
  int StartAsyncRead();
  // Opens "<directory>/F<fileNumber>" read-only; returns the descriptor, negative on failure (errno
  // tells why).
  int NewFileToRead(int fileNumber);
  // 0 when a complete record was read into entry: its value then holds exactly the stored forms of
  // fields 1 .. n-1. 1 when there is no further record: at the end of the data, after a warning when the
  // data ends inside a record or the record does not match its value length, and on every call after
  // that. On 1 the entry holds nothing the caller must free.
  int QNext(suts_StgEntry& entry);
  // The same as QNext, checks and messages included, but the record is only passed: entry gets its time
  // stamp and an empty key and value, and nothing is allocated.
  int QSkip(suts_StgEntry& entry);
  // The number of the file the playback last read bytes from: after a QNext that returned 0, the file
  // holding the end of that record (the whole record, for files written by the recovery writer).
  // -1 when the directory had no file to read.
  int CurrentFileNumber() const { return currentFileNumber; }

 private:
  // Outcomes of reading one piece of a record.
  enum ReadOutcome {
    kReadAll,      // every byte asked for
    kReadNone,     // no byte at all: the data ended where the piece would begin
    kReadPartial,  // some bytes, then the data ended
    kReadOversize  // a string longer than any field can be
  };

  // Opens the lowest-numbered recovery file above `after` as the current descriptor and returns its
  // number; 0 when there is none or it cannot be opened. A file gone between the scan and the open is
  // passed over. The current file number is the caller's.
  int OpenLowestFileAbove(int after);
  // Makes at least one unconsumed byte available, refilling from the current file and moving on to the
  // next higher-numbered file at each end of file. Returns false when no more bytes are available.
  bool Supply();
  // Copies count bytes to out.
  ReadOutcome ReadBytes(unsigned char* out, int count);
  // Reads a string up to and including its zero byte. On kReadAll, *bytes points at the string (inside
  // the read buffer or area, valid until the next read) and *joined is null, or, for a string longer
  // than kRecoveryBlockSize, both point at one malloc'ed copy that the caller owns.
  ReadOutcome ReadString(unsigned char* area, const unsigned char** bytes, int32_t* size,
                         unsigned char** joined);
  // QNext when keep, QSkip otherwise.
  int ReadRecord(suts_StgEntry& entry, bool keep);
  // Finishes the playback inside a record: frees what entry holds, writes message unless it is null,
  // sets the end flag and returns 1.
  int Abandon(suts_StgEntry& entry, const char* message);

  // Invariant: 0 <= bufferPosition <= bufferFill <= kRecoveryBlockSize; the unconsumed bytes of the
  // current file are readBuffer[bufferPosition, bufferFill), then the rest of the file.
  char* directory;                               // owned copy of the directory path
  const suts_tsspec* spec;                       // not owned
  unsigned char readBuffer[kRecoveryBlockSize];  // bytes read from the current file
  int bufferPosition;                            // index of the next unconsumed byte
  int bufferFill;                                // valid bytes in readBuffer
  int descriptor;                                // the current file, negative when none is open
  int currentFileNumber;                         // -1 when the directory had no file to read
  int endFlag;                                   // 0 while records may follow; 1 once finished
};
