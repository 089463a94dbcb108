// The partition of a series key, the one rule shared by the producer, the intake and the query router:
// FNV-1a 64-bit over the key's wire bytes (field 0 in its wire form, as in a data frame), modulo the
// number of partitions. The same key always lands in the same partition for a given count. Also the
// names under which a partition lives in NATS: its subject, its lease bucket and key, the lease value's
// fields, and the stream description that records the partition count (docs/protocols.md).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// FNV-1a 64-bit: the offset basis and the prime.
constexpr uint64_t kPartitionHashBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kPartitionHashPrime = 0x100000001b3ULL;
// The most partitions a stream may be cut into.
constexpr uint32_t kMaxPartitions = 4096;

// The FNV-1a 64-bit hash of the n bytes at keyWire.
uint64_t suts_PartitionHash(const unsigned char* keyWire, size_t n);

// The partition, in [0, partitions), of the key whose wire form is the n bytes at keyWire.
// Requires: partitions >= 1.
uint32_t suts_Partition(const unsigned char* keyWire, size_t n, uint32_t partitions);

// Whether name can name a partitioned stream: letters, digits, '-' and '_' only, so that "NAME.N" is a
// subject and "NAME_leases" a bucket name as well.
[[nodiscard]] bool suts_IsStreamName(const char* name);

// The subject of partition p of stream: "STREAM.p".
std::string suts_PartitionSubject(const std::string& stream, uint32_t partition);
// The subjects of every partition of stream: "STREAM.*".
std::string suts_StreamSubjects(const std::string& stream);

// The lease bucket of stream, "STREAM_leases", and the key of partition p in it, "partition.p".
std::string suts_LeaseBucket(const std::string& stream);
std::string suts_LeaseKey(uint32_t partition);
// The lines of a lease value, each "name=value\n", in this order.
constexpr char kLeaseOwnerField[] = "owner";
constexpr char kLeaseQueryField[] = "query";
constexpr char kLeaseFloorField[] = "floor";
constexpr char kLeaseRenewedField[] = "renewed";
// The value of the line "name=..." in a lease value (without its line end); false when there is none.
[[nodiscard]] bool suts_LeaseField(const std::string& lease, const char* name, std::string& value);

// The stream's description records its partition count: "partitions=P".
std::string suts_StreamDescription(uint32_t partitions);
// The partition count of a description written by suts_StreamDescription; false for any other text.
[[nodiscard]] bool suts_StreamPartitions(const std::string& description, uint32_t& partitions);
