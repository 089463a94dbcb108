// The partition of a series key (FNV-1a 64-bit over its wire bytes, modulo the partition count) and the
// NATS names of a partition.
#include "uts_partition.h"

#include <assert.h>
#include <string.h>

namespace {

// Maps a series key to a partition by hashing, and builds or reads the names and texts tied to a
// partitioned stream. The functions keep no state. This prefix is shared by
// suts_StreamDescription, which writes the partition count, and suts_StreamPartitions, which reads
// it back.
constexpr char kPartitionsPrefix[] = "partitions=";

// Parses all of text as a decimal number from 1 to kMaxPartitions, without sign or leading zeros.
bool ParsePartitionCount(const char* text, uint32_t& count) {
  // This one test refuses an empty text, zero, a sign and leading zeros.
  if (text[0] < '1' || text[0] > '9') return false;
  uint32_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*c - '0');
    // Checked after each digit, so value is within the limit before the next multiplication,
    // however long the text is.
    if (value > kMaxPartitions) return false;
  }
  count = value;
  return true;
}

}  // namespace

uint64_t suts_PartitionHash(const unsigned char* keyWire, size_t n) {
  uint64_t hash = kPartitionHashBasis;
  for (size_t i = 0; i < n; ++i) {
    // The XOR before the multiplication is what makes this FNV-1a; the other order would send keys
    // to different partitions. The product wraps modulo 2^64 by design.
    hash ^= keyWire[i];
    hash *= kPartitionHashPrime;
  }
  return hash;
}

uint32_t suts_Partition(const unsigned char* keyWire, size_t n, uint32_t partitions) {
  assert(partitions >= 1);
  // A hash of 10 with 4 partitions gives partition 2; with another count the same key may land
  // elsewhere.
  return static_cast<uint32_t>(suts_PartitionHash(keyWire, n) % partitions);
}

// Dots, spaces and the wildcards * and > are refused, so a name stays a single token in a NATS
// subject.
bool suts_IsStreamName(const char* name) {
  if (name[0] == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    const bool letterOrDigit = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    if (!letterOrDigit && *c != '-' && *c != '_') return false;
  }
  return true;
}

std::string suts_PartitionSubject(const std::string& stream, uint32_t partition) {
  return stream + "." + std::to_string(partition);
}

// The * matches exactly one token, here the partition number.
std::string suts_StreamSubjects(const std::string& stream) { return stream + ".*"; }

std::string suts_LeaseBucket(const std::string& stream) { return stream + "_leases"; }

std::string suts_LeaseKey(uint32_t partition) { return "partition." + std::to_string(partition); }

// Unlike suts_ParseNatsLease, this takes the lines in any order and accepts a last line without
// '\n'. The first match wins.
bool suts_LeaseField(const std::string& lease, const char* name, std::string& value) {
  const std::string prefix = std::string(name) + "=";
  size_t line = 0;
  while (line < lease.size()) {
    size_t end = lease.find('\n', line);
    if (end == std::string::npos) end = lease.size();
    // Compared only at the start of a line, so the same text inside another field's value does not
    // match.
    if (lease.compare(line, prefix.size(), prefix) == 0) {
      value = lease.substr(line + prefix.size(), end - line - prefix.size());
      return true;
    }
    line = end + 1;
  }
  return false;
}

std::string suts_StreamDescription(uint32_t partitions) { return kPartitionsPrefix + std::to_string(partitions); }

// "partitions=8" gives 8; "partitions=08" and "partitions=8x" give false and leave partitions as
// it was.
bool suts_StreamPartitions(const std::string& description, uint32_t& partitions) {
  const size_t prefix = strlen(kPartitionsPrefix);
  if (description.compare(0, prefix, kPartitionsPrefix) != 0) return false;
  return ParsePartitionCount(description.c_str() + prefix, partitions);
}
