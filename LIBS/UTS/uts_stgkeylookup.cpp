// The key lookup's hash of a key's bytes, its linear probing, its doubling and its invariant check.
#include "uts_stgkeylookup.h"

#include <string.h>

#include <random>
#include <unordered_set>

#include "utl_assert.h"

namespace {

// The masks and shifts below keep a word's first bytes in memory order as its low bytes.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian words");
static_assert((suts_StgKeyLookup::kInitialCapacity & (suts_StgKeyLookup::kInitialCapacity - 1)) == 0,
              "the capacity is a power of two");

constexpr size_t kWordBytes = 8;
constexpr uint64_t kWordMultiplier = 0x9e3779b97f4a7c15ULL;  // odd: the multiplication is a bijection

// Folds one word into the running hash: the multiplication spreads low bits upwards, the shift brings
// the high bits back down. Both steps are bijections, so two states that differ only in the last word
// never meet.
uint64_t MixWord(uint64_t h, uint64_t word) {
  h = (h ^ word) * kWordMultiplier;
  return h ^ (h >> 32);
}

// A mask of the first n bytes (none for n <= 0, all for n >= 8) of a word loaded from memory.
uint64_t FirstBytes(int32_t n) {
  if (n <= 0) return 0;
  return n >= static_cast<int32_t>(kWordBytes) ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
}

// The final avalanche, so that every input bit reaches the low bits the table indexes with.
uint64_t Finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

// 64 random bits for a table's seed.
uint64_t DrawSeed() {
  std::random_device source;
  return (static_cast<uint64_t>(source()) << 32) ^ static_cast<uint64_t>(source());
}

}  // namespace

suts_StgKeyLookup::suts_StgKeyLookup()
    : seed(DrawSeed()), slots(kInitialCapacity, Slot{0, nullptr}), mask(kInitialCapacity - 1), used(0) {}

uint64_t suts_StgKeyLookup::Hash(const sutl_RawBytefield& key, uint64_t hashSeed) {
  if (key.length <= sutl_RawBytefield::kInlineBytes) {
    // The whole inline storage as a word and a half-word, each masked to the key's bytes in it.
    const int32_t n = key.length > 0 ? key.length : 0;
    uint64_t low;
    uint32_t high;
    memcpy(&low, key.storage, sizeof low);
    memcpy(&high, key.storage + sizeof low, sizeof high);
    return Finish(MixWord(MixWord(MixWord(hashSeed, static_cast<uint64_t>(n)), low & FirstBytes(n)),
                          high & FirstBytes(n - static_cast<int32_t>(kWordBytes))));
  }
  const size_t n = static_cast<size_t>(key.length);
  const unsigned char* bytes = key.HeapBytes();
  uint64_t h = MixWord(hashSeed, n);
  size_t i = 0;
  for (; i + kWordBytes <= n; i += kWordBytes) {
    uint64_t word;
    memcpy(&word, bytes + i, kWordBytes);
    h = MixWord(h, word);
  }
  if (i < n) {
    // The last word of the key, its bytes before i (already mixed in) shifted out: zero-padded.
    uint64_t word;
    memcpy(&word, bytes + n - kWordBytes, kWordBytes);
    h = MixWord(h, word >> (8 * (i + kWordBytes - n)));
  }
  return Finish(h);
}

const suts_StgKeyLookup::Slot& suts_StgKeyLookup::Probe(uint64_t h, const sutl_RawBytefield& key) const {
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    if (slot.node == nullptr) return slot;
    if (slot.hash == h && sutl_RawBytefieldComparator()(slot.node->key, key) == 0) return slot;
  }
}

suts_StgKeyNode* suts_StgKeyLookup::Find(const suts_StgKeyIndex& keyIndex, const sutl_RawBytefield& key) {
  const uint64_t h = Hash(key, seed);
  suts_StgKeyNode* node = Probe(h, key).node;
  if (node != nullptr) return node;
  node = keyIndex.Find(key);
  if (node != nullptr) Insert(h, node);
  return node;
}

void suts_StgKeyLookup::Remember(suts_StgKeyNode* node) { Insert(Hash(node->key, seed), node); }

void suts_StgKeyLookup::Insert(uint64_t h, suts_StgKeyNode* node) {
  if (2 * (used + 1) > slots.size()) Grow();
  size_t i = h & mask;
  for (; slots[i].node != nullptr; i = (i + 1) & mask) {
    if (slots[i].node == node) return;
  }
  slots[i] = Slot{h, node};
  ++used;
}

void suts_StgKeyLookup::Grow() {
  std::vector<Slot> old(2 * slots.size(), Slot{0, nullptr});
  old.swap(slots);
  mask = slots.size() - 1;
  for (const Slot& slot : old) {
    if (slot.node == nullptr) continue;
    size_t i = slot.hash & mask;
    while (slots[i].node != nullptr) i = (i + 1) & mask;
    slots[i] = slot;
  }
}

suts_StgKeyNode* suts_StgKeyLookup::FindRemembered(const sutl_RawBytefield& key) const {
  return Probe(Hash(key, seed), key).node;
}

void suts_StgKeyLookup::CheckInvariants(const suts_StgKeyIndex& keyIndex) const {
  const size_t capacity = slots.size();
  SUTL_ASSERT(capacity >= kInitialCapacity && (capacity & (capacity - 1)) == 0 && mask == capacity - 1,
              "ERROR, key lookup invariant 1 broken: the capacity is not a power of two with its mask.");
  size_t held = 0;
  std::unordered_set<const suts_StgKeyNode*> nodes;
  for (size_t i = 0; i < capacity; ++i) {
    const Slot& slot = slots[i];
    if (slot.node == nullptr) continue;
    ++held;
    SUTL_ASSERT(keyIndex.Find(slot.node->key) == slot.node && slot.hash == Hash(slot.node->key, seed) &&
                    nodes.insert(slot.node).second,
                "ERROR, key lookup invariant 3 broken: a slot holds a stray node, a wrong hash or a repeat.");
    for (size_t j = slot.hash & mask; j != i; j = (j + 1) & mask) {
      SUTL_ASSERT(slots[j].node != nullptr,
                  "ERROR, key lookup invariant 4 broken: an empty slot lies between a node and its home slot.");
    }
  }
  SUTL_ASSERT(held == used && 2 * used <= capacity,
              "ERROR, key lookup invariant 2 broken: the count of held slots is wrong or above half.");
}
