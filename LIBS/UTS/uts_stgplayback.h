// The recovery playback: reads recovery records back from a recovery directory, one per QNext call,
// file by file in increasing file number, each from its beginning to its end. A record never spans two
// files. A replay passes over what it cannot read (a cut or damaged file's rest, a directory in place of
// a file) and goes on with the next file; a reader following the live log stops there instead. It never
// changes or removes a file and, once finished, never resumes.
#pragma once

#include <stdint.h>

#include <string>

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

// What a playback does where a file cannot be read to its end.
enum suts_PlaybackMode {
  // Reading a directory left behind (the start-up replay, the dump): a file that ends inside a record,
  // or holds a damaged record, is warned about and passed over from that record on; a directory in
  // place of a recovery file is warned about and passed over; the playback goes on with the next file.
  kPlaybackReplay,
  // Following the log that this run is still writing (the transfer queue's read-back, which only reads
  // records complete on disk): the playback finishes at the first record it cannot read.
  kPlaybackFollow,
};

// Used by one thread at a time (its owner's lock, or its owner's own thread). The record specification
// must outlive the playback.
class suts_StgRecoveryPlayback {
 public:
  // Positions on the lowest-numbered recovery file, or finishes at once (after a message naming the
  // directory) when there is none. Aborts when the directory cannot be read or holds an illegal name.
  suts_StgRecoveryPlayback(const suts_tsspec& spec, const char* directory, suts_PlaybackMode mode = kPlaybackReplay);
  // Frees the directory copy and closes the current file if one is open.
  ~suts_StgRecoveryPlayback();
  suts_StgRecoveryPlayback(const suts_StgRecoveryPlayback&) = delete;
  suts_StgRecoveryPlayback& operator=(const suts_StgRecoveryPlayback&) = delete;

  // Opens the lowest-numbered recovery file; returns its number, or -1 when there is none to open.
  [[nodiscard]] int StartAsyncRead();
  // Opens "<directory>/F<fileNumber>" read-only; returns the descriptor, negative on failure (errno
  // tells why).
  [[nodiscard]] int NewFileToRead(int fileNumber);
  // 0 when a complete record was read into entry: its value then holds exactly the stored forms of
  // fields 1 .. n-1. 1 when there is no further record: at the end of the last file, and on every call
  // after that. Where a file ends inside a record or a record does not match its value length, a warning
  // is written; a replay then passes over the rest of that file (counted in SkippedBytes) and reads on in
  // the next file, a follower finishes. On 1 the entry holds nothing the caller must free.
  [[nodiscard]] int QNext(suts_StgEntry& entry);
  // The same as QNext, checks and messages included, but the record is only passed: entry gets its time
  // stamp and an empty key and value, and nothing is allocated.
  [[nodiscard]] int QSkip(suts_StgEntry& entry);
  // The number of the file the playback last read bytes from: after a QNext that returned 0, the file
  // holding the end of that record (the whole record, for files written by the recovery writer).
  // -1 when the directory had no file to read.
  int CurrentFileNumber() const { return currentFileNumber; }
  // Bytes of recovery files a replay has passed over so far.
  unsigned long SkippedBytes() const { return skippedBytes; }
  // What a replay has passed over, for the end of its summary line: "" when nothing, else
  // ", N bytes skipped (F3 from offset 120, F4 a directory)".
  std::string SkipReport() const;

 private:
  // Outcomes of reading one piece of a record.
  enum ReadOutcome {
    kReadAll,      // every byte asked for
    kReadNone,     // no byte at all: the data ended where the piece would begin
    kReadPartial,  // some bytes, then the data ended
    kReadOversize  // a string longer than any field can be
  };

  // Outcomes of reading one record from the current file.
  enum RecordOutcome {
    kRecordComplete,  // entry holds the record
    kRecordFileEnd,   // the file ended where a record would begin
    kRecordStopped,   // the file ended where one of the record's fields would begin
    kRecordCut,       // the file ended inside the record's header or a field, or before its value length
    kRecordDamaged,   // a negative value length, fields that do not match it, or an impossible string
  };

  // Opens the lowest-numbered recovery file above `after` as the current descriptor and returns its
  // number; 0 when there is none or it cannot be opened. A file gone between the scan and the open is
  // passed over; a replay also passes over, with a warning, a name that is no regular file or cannot be
  // opened. The current file number is the caller's.
  [[nodiscard]] int OpenLowestFileAbove(int after);
  // Closes the current file and opens the next higher-numbered one. false when there is none.
  [[nodiscard]] bool MoveToNextFile();
  // Makes at least one unconsumed byte of the current file available. false at its end.
  [[nodiscard]] bool Supply();
  // Offset in the current file of the next unconsumed byte.
  long FileOffset() const { return fileBytesRead - (bufferFill - bufferPosition); }
  // Whether count bytes may still follow the next unconsumed byte in the current file, as large as it
  // was when it was opened or its size was last looked up.
  bool FitsInFile(long count) const;
  // Looks up the current file's size again; false when it cannot.
  [[nodiscard]] bool RefreshFileSize();
  // Reads one record of the current file into entry (QNext when keep, QSkip otherwise); on any outcome
  // but kRecordComplete the entry holds nothing to free.
  RecordOutcome ReadOneRecord(suts_StgEntry& entry, bool keep);
  // The common case of ReadOneRecord, with the same result: a well-formed record that lies wholly in the
  // read buffer and in the file's known size is taken from the buffer in place. false, with nothing
  // consumed and entry untouched, for any other record, which ReadOneRecord then reads piece by piece.
  bool ReadRecordInBuffer(suts_StgEntry& entry, bool keep);
  // Warns about a record that cannot be read, at offset start of the current file; a replay counts the
  // rest of the file as skipped.
  void ReportUnreadable(RecordOutcome outcome, long start);
  // Notes a file passed over whole (why: "a directory", "not a regular file", "cannot be opened").
  void NoteSkippedFile(int fileNumber, const char* why);
  // Copies count bytes to out.
  ReadOutcome ReadBytes(unsigned char* out, int count);
  // Reads a string up to and including its zero byte. On kReadAll, *bytes points at the string (inside
  // the read buffer or area, valid until the next read) and *joined is null, or, for a string longer
  // than kRecoveryBlockSize, both point at one malloc'ed copy that the caller owns.
  ReadOutcome ReadString(unsigned char* area, const unsigned char** bytes, int32_t* size, unsigned char** joined);
  // QNext when keep, QSkip otherwise.
  [[nodiscard]] int ReadRecord(suts_StgEntry& entry, bool keep);
  // Frees what entry holds and returns outcome.
  static RecordOutcome Abandon(suts_StgEntry& entry, RecordOutcome outcome);

  // Invariants:
  //   1. 0 <= bufferPosition <= bufferFill <= readSize; the unconsumed bytes of the current file are
  //      readBuffer[bufferPosition, bufferFill), then the rest of the file.
  //   2. 0 <= FileOffset() <= fileBytesRead; every byte a record is read from lies in one file.
  char* directory;          // owned copy of the directory path
  const suts_tsspec* spec;  // not owned
  const suts_PlaybackMode mode;
  // Bytes asked for by each read: kRecoveryBlockSize, or kRecoveryWriteBlockSize when following the live
  // log, which the stager writes in blocks of that size.
  const int readSize;
  unsigned char* readBuffer;   // readSize bytes read from the current file; owned
  int bufferPosition;          // index of the next unconsumed byte
  int bufferFill;              // valid bytes in readBuffer
  int descriptor;              // the current file, negative when none is open
  int currentFileNumber;       // -1 when the directory had no file to read
  int endFlag;                 // 0 while records may follow; 1 once finished
  long fileBytesRead;          // bytes read from the current file so far
  long fileSize;               // the current file's size when last looked up
  unsigned long skippedBytes;  // bytes a replay passed over
  std::string skippedFiles;    // "F3 from offset 120, F4 a directory": what was passed over
};
