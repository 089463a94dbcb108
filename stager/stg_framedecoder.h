// The decoding of one received frame: its records one by one, every field translated and checked; each
// well-formed record goes to the ingest path (logged, then handed off), nothing malformed is logged or
// queued, and a malformed record is refused with a message naming what is wrong.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utl_bytefield.h"
#include "utl_tcpframe.h"
#include "uts_stgingest.h"
#include "uts_tsspec.h"

// The receiver's thread only (the main thread); every member is that thread's.
class suts_StgFrameDecoder {
 public:
  // Requires: spec has at least one field; spec and ingest outlive the decoder.
  suts_StgFrameDecoder(const suts_tsspec& spec, suts_StgIngest& ingest);
  ~suts_StgFrameDecoder();
  suts_StgFrameDecoder(const suts_StgFrameDecoder&) = delete;
  suts_StgFrameDecoder& operator=(const suts_StgFrameDecoder&) = delete;

  // Decodes every record of frame, which is in its read phase, and hands the accepted ones to the
  // organizer, in their order, before it returns. A record whose fields run past the frame's end, or
  // that holds a negative string length, ends the frame: the rest is dropped with a message.
  void Decode(sutl_FrameBytes& frame);

 private:
  // Results of decoding one record from the frame.
  enum RecordResult {
    kRecordAccepted,   // logged and queued
    kRecordDropped,    // refused with a message; the frame goes on with the next record
    kFrameUnreadable,  // a message was printed; the rest of the frame cannot be decoded and is dropped
  };

  RecordResult DecodeRecord(sutl_FrameBytes& field);
  // Frees the key and the first `count` value fields of the record being decoded.
  void FreeFields(int32_t count);

  const suts_tsspec& spec;
  suts_StgIngest& ingest;
  // The record being decoded: its key and its translated value fields 1 .. numFields-1 (slot i-1),
  // allocated once so that decoding allocates nothing but the fields' own heap arrays.
  sutl_RawBytefield key;
  sutl_RawBytefield* valueFields;
};
