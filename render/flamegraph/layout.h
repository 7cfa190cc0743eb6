#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "render/flamegraph/options.h"

namespace render::flamegraph {

// One merged frame: its text, its depth (0 is the root "all") and its span
// in cumulative counts [start, end).
struct Frame {
  std::string_view name;
  uint32_t depth = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

struct Layout {
  std::vector<Frame> frames;  // root first
  uint64_t total = 0;
};

// Parses the folded lines (count split off at the last space; lines without
// a valid count are skipped) and merges them into frames. The returned
// frames point into `lines`.
Layout layout_frames(const std::vector<std::string>& lines, const Options& options);

}  // namespace render::flamegraph
