#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

// Keyed hashing for the memory-tracking core's maps.
//
// Maps made with new_hashmap() honour PYTHONHASHSEED: with an integer seed s
// every such map hashes with the fixed keys s, s+1, s+2, s+3, so iteration
// order repeats from run to run, as it does for the interpreter's own dicts.
// Without a seed (unset, "random"), and for random_hashmap(), each map draws
// fresh keys.
namespace memtrack {

struct HashKeys {
  uint64_t k[4];

  static HashKeys from_seed(uint64_t seed) { return {{seed, seed + 1, seed + 2, seed + 3}}; }
  static HashKeys random();
  // The single seed the byte hash runs with, folded from the four keys.
  uint64_t fold() const;
};

uint64_t hash_bytes(const void* data, size_t size, uint64_t seed);

// The seed read from PYTHONHASHSEED at the first call; absent when unset,
// not valid UTF-8, "random", or not an unsigned 64-bit decimal integer.
std::optional<uint64_t> hash_seed();

inline uint64_t keyed_hash(uint64_t value, uint64_t seed) { return hash_bytes(&value, sizeof value, seed); }
inline uint64_t keyed_hash(uint32_t value, uint64_t seed) { return hash_bytes(&value, sizeof value, seed); }

template <typename K>
struct KeyedHash {
  uint64_t seed = 0;
  size_t operator()(const K& key) const { return static_cast<size_t>(keyed_hash(key, seed)); }
};

template <typename K, typename V>
using HashMap = std::unordered_map<K, V, KeyedHash<K>>;
template <typename K>
using HashSet = std::unordered_set<K, KeyedHash<K>>;

inline uint64_t seeded_or_random_seed() {
  auto seed = hash_seed();
  return (seed ? HashKeys::from_seed(*seed) : HashKeys::random()).fold();
}

template <typename K, typename V>
HashMap<K, V> new_hashmap() {
  return HashMap<K, V>(0, KeyedHash<K>{seeded_or_random_seed()});
}

template <typename K, typename V>
HashMap<K, V> random_hashmap() {
  return HashMap<K, V>(0, KeyedHash<K>{HashKeys::random().fold()});
}

template <typename K>
HashSet<K> random_hashset() {
  return HashSet<K>(0, KeyedHash<K>{HashKeys::random().fold()});
}

}  // namespace memtrack
