// Records of the data port in wire form: field 0 (the key), an 8-byte big-endian time stamp in
// microseconds, then fields 1 to n-1 in spec order, each in the wire form of its type. Encoding from
// CSV fields key,time,value1,... and checked decoding of frames back to the same CSV.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "peer_bytes.h"
#include "peer_fields.h"
#include "uts_tsspec.h"

// Appends one record from its CSV fields (fields[0..count)). The time must be a non-negative int64:
// the stager takes a negative time for the end of its input. On failure appends nothing and sets
// error, naming the field.
bool PeerAppendRecordFromCsv(PeerBuffer& out, const suts_tsspec& spec, const std::vector<std::string>& fields,
                             size_t count, std::string& error);

// Reads the value fields 1 to n-1 of one record, checked; appends ",value" for each to csv unless null,
// and each value to values unless null.
bool PeerReadWireValues(PeerReader& in, const suts_tsspec& spec, std::string* csv, std::string& error,
                        std::vector<PeerWireValue>* values = nullptr);

// Decodes the content of one data-port frame, which must be whole records back to back. Adds the
// number of records to count and, unless csv is null, appends one CSV line per record. On failure
// neither count nor csv changes.
bool PeerDecodeFrameRecords(const unsigned char* payload, size_t len, const suts_tsspec& spec, std::string* csv,
                            long& count, std::string& error);
