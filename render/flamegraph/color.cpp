#include "render/flamegraph/color.h"

#include <cmath>
#include <algorithm>
#include <cstdint>

namespace render::flamegraph {
namespace {

// FNV-1a: small, stable across platforms and runs.
uint64_t name_hash(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

uint8_t channel(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

Rgb frame_color(std::string_view name, double share, bool diffusion) {
  uint64_t h = name_hash(name);
  double v1 = static_cast<double>(h & 0xFFFF) / 65535.0;
  double v2 = static_cast<double>((h >> 16) & 0xFFFF) / 65535.0;
  double v3 = static_cast<double>((h >> 32) & 0xFFFF) / 65535.0;
  if (!diffusion) return {channel(205 + 50 * v3), channel(230 * v1), channel(55 * v2)};
  double t = std::sqrt(std::clamp(share, 0.0, 1.0));
  // From pale yellow to deep red, with a little per-name jitter so that
  // neighbouring frames stay distinguishable.
  double r = 255 - 40 * t - 8 * v3;
  double g = 225 - 185 * t + 18 * (v1 - 0.5);
  double b = 150 - 130 * t + 14 * (v2 - 0.5);
  return {channel(r), channel(g), channel(b)};
}

}  // namespace render::flamegraph
