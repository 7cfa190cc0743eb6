#pragma once

#include <string>

#include "render/linechart/linechart.h"

// The frame of a line chart drawn on the timelines' time scale (the memory
// and native-thread charts): the shared width and margins, a row for the
// legend above, time labels below, and how it is stretched on the page.
namespace corvelant::performance {

render::linechart::Axes time_chart_axes(double duration_ms, double y_max);
// Value labels on the left, time labels under the plot.
render::linechart::Mesh time_chart_mesh(double duration_ms, std::string y_description, size_t y_labels);
// The finished picture, stretched to the page's width like the timelines.
std::string present_time_chart(render::linechart::LineChart& chart);

}  // namespace corvelant::performance
