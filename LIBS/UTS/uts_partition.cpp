// The partition of a series key: FNV-1a 64-bit over its wire bytes, modulo the partition count.
#include "uts_partition.h"

#include <assert.h>

uint64_t suts_PartitionHash(const unsigned char* keyWire, size_t n) {
  uint64_t hash = kPartitionHashBasis;
  for (size_t i = 0; i < n; ++i) {
    hash ^= keyWire[i];
    hash *= kPartitionHashPrime;
  }
  return hash;
}

uint32_t suts_Partition(const unsigned char* keyWire, size_t n, uint32_t partitions) {
  assert(partitions >= 1);
  return static_cast<uint32_t>(suts_PartitionHash(keyWire, n) % partitions);
}
