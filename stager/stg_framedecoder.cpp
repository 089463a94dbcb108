// The decoding of a received frame with the checked field translation. A record is taken by the ingest
// path only once every field has been translated and its time stamp is known not to be negative.
#include "stg_framedecoder.h"

#include <string.h>

#include "stg_translate.h"
#include "utl_log.h"
#include "uts_stgmetrics.h"

namespace {

// Printed, with the bytes left in the frame, when a record's field or time stamp runs past the frame.
const char kPastEndMessage[] = "ERROR Data receiver: record runs past the end of its frame, last %d bytes dropped\n";

}  // namespace

suts_StgFrameDecoder::suts_StgFrameDecoder(const suts_tsspec& specification, suts_StgIngest& ingestPath)
    : spec(specification),
      ingest(ingestPath),
      key{},
      valueFields(new sutl_RawBytefield[spec.numFields > 1 ? spec.numFields - 1 : 1]()) {}

suts_StgFrameDecoder::~suts_StgFrameDecoder() { delete[] valueFields; }

void suts_StgFrameDecoder::Decode(sutl_FrameBytes& frame) {
  while (frame.numBytes != 0) {
    if (DecodeRecord(frame) == kFrameUnreadable) break;  // the next frame's receive discards the rest
  }
  ingest.Flush();
}

void suts_StgFrameDecoder::FreeFields(int32_t count) {
  key.Free();
  for (int32_t i = 0; i < count; ++i) valueFields[i].Free();
}

suts_StgFrameDecoder::RecordResult suts_StgFrameDecoder::DecodeRecord(sutl_FrameBytes& field) {
  const int32_t recordBytes = field.numBytes;  // what is left of the frame, from this record on
  const int32_t numFields = spec.numFields;
  int32_t malformedField = -1;  // the first field that is not a well-formed string, if any
  long time = 0;
  for (int32_t i = 0; i < numFields; ++i) {
    sutl_RawBytefield& out = i == 0 ? key : valueFields[i - 1];
    suts_FieldResult result = suts_TranslateSpecFieldChecked(field, spec, i, out);
    if (result == kFieldPastEnd || result == kFieldNegativeLength) {
      FreeFields(i == 0 ? 0 : i - 1);
      suts_stgMetrics.feed.refused[result == kFieldPastEnd ? kRefusedPastFrameEnd : kRefusedNegativeLength].Add();
      if (result == kFieldPastEnd) {
        sutl_Log(sutl_LogLevel::kError, "TRcv", kPastEndMessage, recordBytes);
      } else {
        sutl_Log(sutl_LogLevel::kError, "TRcv",
                 "ERROR Data receiver: negative length of field %s, last %d bytes of the frame dropped\n",
                 spec.fieldNames[i], recordBytes);
      }
      return kFrameUnreadable;
    }
    if (result == kFieldMalformedString && malformedField < 0) malformedField = i;
    if (i == 0) {
      if (field.numBytes < kTimeStampBytes) {
        FreeFields(0);
        suts_stgMetrics.feed.refused[kRefusedPastFrameEnd].Add();
        sutl_Log(sutl_LogLevel::kError, "TRcv", kPastEndMessage, recordBytes);
        return kFrameUnreadable;
      }
      time = static_cast<long>(static_cast<int64_t>(field.GetBE64()));
    }
  }
  const int32_t valueCount = numFields - 1;
  if (malformedField >= 0) {
    FreeFields(valueCount);
    suts_stgMetrics.feed.refused[kRefusedMalformedString].Add();
    sutl_Log(sutl_LogLevel::kError, "TRcv",
             "ERROR Data receiver: field %s is not a well-formed string64, record dropped\n",
             spec.fieldNames[malformedField]);
    return kRecordDropped;
  }
  if (suts_StgROTransfer::IsTerminationTime(time)) {
    FreeFields(valueCount);
    suts_stgMetrics.feed.refused[kRefusedNegativeTime].Add();
    sutl_Log(sutl_LogLevel::kError, "TRcv", "ERROR Data receiver: negative time stamp %ld, record refused\n", time);
    return kRecordDropped;
  }

  sutl_RawBytefield value{};
  if (valueCount == 1) {
    // The one value field is the value: its storage passes on, with no second allocation or copy.
    value = valueFields[0];
    valueFields[0] = sutl_RawBytefield{};
  } else {
    int32_t valueLength = 0;
    for (int32_t i = 0; i < valueCount; ++i) valueLength += valueFields[i].length;
    value.Allocate(valueLength);
    unsigned char* bytes = value.Data();
    for (int32_t i = 0; i < valueCount; ++i) {
      memcpy(bytes, valueFields[i].Data(), static_cast<size_t>(valueFields[i].length));
      bytes += valueFields[i].length;
      valueFields[i].Free();
    }
  }

  // The ingest path takes over the heap storage of key and value.
  ingest.Take(time, key, value);
  key = sutl_RawBytefield{};
  return kRecordAccepted;
}
