#pragma once

#include <cstdint>

#include "memtrack/util/hashing.h"
#include "memtrack/util/wire.h"

namespace corvelant {

// Two independent 64-bit keyed hashes of a call stack, sent with every
// sampled allocation in place of the call stack itself.
struct CallstackFingerprint {
  uint64_t hash1 = 0;
  uint64_t hash2 = 0;

  friend bool operator==(const CallstackFingerprint&, const CallstackFingerprint&) = default;

  void encode(memtrack::wire::Writer& w) const {
    w.u64(hash1);
    w.u64(hash2);
  }
  static CallstackFingerprint decode(memtrack::wire::Reader& r) {
    uint64_t a = r.u64();
    return {a, r.u64()};
  }
};

inline uint64_t keyed_hash(const CallstackFingerprint& f, uint64_t seed) {
  return memtrack::hash_bytes(&f, sizeof f, seed);
}

}  // namespace corvelant
