#pragma once

namespace render::flamegraph {

// The script embedded in every flame graph: hover details, click to zoom,
// reset, and regular-expression search with the matched share. It reads its
// settings from data attributes of the element with id "frames", and calls
// the global function zoom() on click, so a document may replace it.
extern const char* const FLAMEGRAPH_SCRIPT;

}  // namespace render::flamegraph
