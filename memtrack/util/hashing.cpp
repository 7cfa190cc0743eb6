/*
 * Supplies the seeds that keyed hash maps run on and hashes raw bytes through XXH3. Four 64-bit
 * keys, random or derived from the environment's seed, are folded into the single seed that
 * hash_bytes takes.
 */
#include "memtrack/util/hashing.h"

#include <sys/random.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <xxhash.h>

#include "memtrack/util/utf8.h"

namespace memtrack {

HashKeys HashKeys::random() {
  HashKeys keys{};
  size_t filled = 0;
  auto* out = reinterpret_cast<unsigned char*>(keys.k);
  while (filled < sizeof keys.k) {
    ssize_t n = getrandom(out + filled, sizeof keys.k - filled, 0);
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  return keys;
}

uint64_t HashKeys::fold() const { return XXH3_64bits_withSeed(k, sizeof k, k[0]); }

uint64_t hash_bytes(const void* data, size_t size, uint64_t seed) { return XXH3_64bits_withSeed(data, size, seed); }

std::optional<uint64_t> hash_seed() {
  // The environment is read once, when this static is initialised, so later changes to the
  // variable have no effect within the process.
  static const std::optional<uint64_t> seed = []() -> std::optional<uint64_t> {
    const char* raw = std::getenv("PYTHONHASHSEED");
    if (!raw) return std::nullopt;
    std::string_view text(raw);
    if (!utf8::is_valid(text) || text == "random") return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit, so "12x" leaves end short of the text and yields no
    // seed rather than 12.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }();
  return seed;
}

}  // namespace memtrack
