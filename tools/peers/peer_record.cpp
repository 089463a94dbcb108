// Data-port records: CSV to wire form and checked wire form back to CSV.
#include "peer_record.h"

#include "peer_fields.h"
#include "peer_number.h"
#include "uts_tsspec.h"

namespace {

constexpr size_t kKeyColumn = 0;
constexpr size_t kTimeColumn = 1;
// CSV columns before the value fields: the key and the time.
constexpr size_t kLeadingColumns = 2;

std::string FieldLabel(const suts_tsspec& spec, int field) {
  return "field " + std::string(spec.fieldNames[field]) + " (" + PeerTypeName(spec.fieldTypes[field]) + ")";
}

}  // namespace

bool PeerAppendRecordFromCsv(PeerBuffer& out, const suts_tsspec& spec, const std::vector<std::string>& fields,
                             size_t count, std::string& error) {
  // numFields counts the key but not the time, hence the one more: a key and two values make
  // numFields 3 and four CSV columns.
  const size_t expected = static_cast<size_t>(spec.numFields) + 1;
  if (count != expected) {
    error = "expected " + std::to_string(expected) + " fields (key, time and " + std::to_string(spec.numFields - 1) +
            " values), found " + std::to_string(count);
    return false;
  }
  const size_t start = out.Size();
  std::string reason;
  // No Truncate is needed here, since a failed append leaves out unchanged and the key is the
  // first thing written. The later failures must take the key back.
  if (!PeerAppendWireFromText(out, spec.fieldTypes[0], fields[kKeyColumn], reason)) {
    error = "key " + FieldLabel(spec, 0) + ": " + reason;
    return false;
  }
  int64_t time = 0;
  const std::string& timeText = fields[kTimeColumn];
  if (!PeerParseInt64(timeText.data(), timeText.size(), time) || time < 0) {
    error = "time \"" + timeText + "\" is not a non-negative count of microseconds";
    out.Truncate(start);
    return false;
  }
  out.AppendBE64(static_cast<uint64_t>(time));
  // Field 0 is the key, already written. Value field 1 comes from column 2, because the time,
  // which is no field of the spec, sits between them.
  for (int field = 1; field < spec.numFields; ++field) {
    if (!PeerAppendWireFromText(out, spec.fieldTypes[field], fields[kLeadingColumns + field - 1], reason)) {
      error = FieldLabel(spec, field) + ": " + reason;
      out.Truncate(start);
      return false;
    }
  }
  return true;
}

// Expects the reader to stand just past the time stamp. On failure csv and values keep what was
// added up to then, so undoing it is up to the caller, as PeerDecodeFrameRecords does for csv.
bool PeerReadWireValues(PeerReader& in, const suts_tsspec& spec, std::string* csv, std::string& error,
                        std::vector<PeerWireValue>* values) {
  for (int field = 1; field < spec.numFields; ++field) {
    if (csv != nullptr) csv->push_back(',');
    PeerWireValue* value = nullptr;
    // The pointer is used only until the next emplace_back, which may move the elements.
    if (values != nullptr) value = &values->emplace_back();
    if (!PeerReadWireField(in, spec.fieldTypes[field], csv, error, value)) return false;
  }
  return true;
}

// Reads records back to back until the payload is used up; an empty payload succeeds with no
// records. The count is kept in a local and csv is cut back to csvStart on failure, so the caller
// sees all of the records or none.
bool PeerDecodeFrameRecords(const unsigned char* payload, size_t len, const suts_tsspec& spec, std::string* csv,
                            long& count, std::string& error) {
  PeerReader in(payload, len);
  const size_t csvStart = csv != nullptr ? csv->size() : 0;
  long records = 0;
  while (!in.AtEnd()) {
    uint64_t time = 0;
    bool whole = PeerReadWireField(in, spec.fieldTypes[0], csv, error);
    // A refused read consumes nothing, so Offset() in the message is still where the time stamp
    // starts.
    if (whole && !in.ReadBigEndian(kTimeStampBytes, time)) {
      whole = false;
      error = "time stamp at offset " + std::to_string(in.Offset()) + " runs past the end of the message";
    }
    if (whole && csv != nullptr) {
      csv->push_back(',');
      PeerAppendInt64(*csv, static_cast<int64_t>(time));
    }
    if (!whole || !PeerReadWireValues(in, spec, csv, error)) {
      // records counts the finished ones, so the failing record is the next, numbered from 1.
      error.insert(0, "record " + std::to_string(records + 1) + ": ");
      if (csv != nullptr) csv->resize(csvStart);
      return false;
    }
    if (csv != nullptr) csv->push_back('\n');
    ++records;
  }
  count += records;
  return true;
}
