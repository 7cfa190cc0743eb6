#pragma once

#include <string_view>

#include "render/flamegraph/options.h"

namespace render::flamegraph {

// The warm palette: each name always gets the same colour. With diffusion,
// intensity follows the frame's share of the total (pale yellow for thin
// frames, deep red for the widest).
Rgb frame_color(std::string_view name, double share, bool diffusion);

}  // namespace render::flamegraph
