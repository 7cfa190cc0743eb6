#pragma once

// The horizontal layout every time-based picture of the report shares (the
// axis, the thread timelines, the native-thread and memory charts), so one
// moment sits at the same x in all of them. The page shows them all at the
// same width; the left margin holds a chart's value labels.
namespace corvelant::performance {

inline constexpr unsigned TIME_IMAGE_WIDTH = 1200;
inline constexpr unsigned TIME_AREA_LEFT = 48;
inline constexpr unsigned TIME_AREA_RIGHT = 12;
inline constexpr unsigned TIME_AREA_WIDTH = TIME_IMAGE_WIDTH - TIME_AREA_LEFT - TIME_AREA_RIGHT;

}  // namespace corvelant::performance
