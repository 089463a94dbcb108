// The partition of a series key, the one rule shared by the producer, the intake and the query router:
// FNV-1a 64-bit over the key's wire bytes (field 0 in its wire form, as in a data frame), modulo the
// number of partitions. The same key always lands in the same partition for a given count.
#pragma once

#include <stddef.h>
#include <stdint.h>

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
