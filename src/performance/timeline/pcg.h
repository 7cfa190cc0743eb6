#pragma once

#include <cstdint>

namespace corvelant::performance {

// The 128-bit multiplicative congruential PCG generator with XSL-RR 64-bit
// output: small, fast and not cryptographic, for the random choices of the
// timeline summaries.
class Pcg128 {
 public:
  // The state is the seed, read as a little-endian 128-bit number, with its
  // lowest bit set (a multiplicative generator needs an odd state).
  explicit Pcg128(unsigned __int128 seed) : state_(seed | 1) {}
  // Seeded from 16 bytes of operating-system randomness; throws Error when
  // there is none.
  static Pcg128 from_os();

  uint64_t next_u64() {
    state_ *= MULTIPLIER;
    auto rotation = static_cast<unsigned>(state_ >> 122);
    uint64_t folded = static_cast<uint64_t>(state_ >> 64) ^ static_cast<uint64_t>(state_);
    return (folded >> rotation) | (folded << ((64 - rotation) & 63));
  }

  // Uniform in [0, n), n > 0, without modulo bias.
  uint64_t below(uint64_t n) {
    for (;;) {
      unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * n;
      auto low = static_cast<uint64_t>(product);
      if (low >= (-n) % n) return static_cast<uint64_t>(product >> 64);
    }
  }

 private:
  static constexpr unsigned __int128 MULTIPLIER =
      (static_cast<unsigned __int128>(0x2360ed051fc65da4ull) << 64) | 0x4385df649fccf645ull;
  unsigned __int128 state_;
};

}  // namespace corvelant::performance
