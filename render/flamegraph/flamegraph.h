#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "render/flamegraph/options.h"

// An interactive SVG flame graph from folded-stack lines
// ("frame;frame;frame count"): frames with the same text at the same depth
// under the same parent are merged, each frame's width is proportional to
// its count, and the embedded script zooms on click, searches by regular
// expression, and shows a frame's full text and share on hover.
//
// Structure the callers rely on: the subtitle is written as given (so a
// placeholder can be replaced afterwards), every frame sits inside the
// element with id "frames" (a <g> carrying the frame's attributes, holding a
// <title>, <rect> and <text>), and without pretty printing the document ends
// "</svg></svg>". Output is deterministic for the same input.
namespace render::flamegraph {

class RenderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string render(const std::vector<std::string>& lines, const Options& options);

}  // namespace render::flamegraph
