// The query protocol of the stager as a client speaks it. A request (one frame on the request
// connection) is BE32 type kQueryRangeRequest, BE64 fromTime, BE64 toTime (both inclusive), then the
// key in its request form; a reply (one frame on the reply connection) is zero or more records back to
// back: the key in wire form, a BE64 time, the value fields. An empty reply means nothing matched.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "peer_bytes.h"
#include "uts_tsspec.h"

// Appends the payload of a range query for the key whose CSV text is keyText. On failure appends
// nothing and sets error.
bool PeerAppendQueryRequest(PeerBuffer& payload, const suts_tsspec& spec, const std::string& keyText, uint64_t fromTime,
                            uint64_t toTime, std::string& error);

// Decodes a reply payload, checked: whole records only. Adds the number of records to count and,
// unless csv is null, appends one line key,time,value1,... per record in the order received. On
// failure neither count nor csv changes.
bool PeerDecodeQueryReply(const unsigned char* payload, size_t len, const suts_tsspec& spec, std::string* csv,
                          long& count, std::string& error);
