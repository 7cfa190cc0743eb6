// Rendering time and output size of the largest graphs the profiler makes:
// 10,000 call stacks of depth 50 in the system style (a memory or runtime
// graph) and a 1,000-point flame chart (a thread timeline).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "memtrack/flamegraph/flamegraph.h"
#include "render/flamegraph/flamegraph.h"

namespace {

std::vector<std::string> random_stacks(size_t count, size_t depth, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) {
    std::string line;
    for (size_t d = 0; d < depth; ++d) {
      // Few distinct frames near the root, many near the leaves, like real programs.
      unsigned choices = static_cast<unsigned>(2 + d * 3);
      line += "module_" + std::to_string(d) + ".py:" + std::to_string(rng() % 400) + " (function_" +
              std::to_string(rng() % choices) + ");";
    }
    line.back() = ' ';
    line += std::to_string(1 + rng() % 100000);
    lines.push_back(std::move(line));
  }
  return lines;
}

void BM_SystemStyle10000StacksDepth50(benchmark::State& state) {
  auto lines = random_stacks(10000, 50, 1);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string svg = memtrack::get_flamegraph(lines, false, "Peak tracked memory usage (1.0 MiB)", "subtitle", "MiB",
                                               true);
    bytes = svg.size();
    benchmark::DoNotOptimize(svg.data());
  }
  state.counters["svg_KiB"] = static_cast<double>(bytes) / 1024;
}

void BM_FlameChart1000Points(benchmark::State& state) {
  auto lines = random_stacks(1000, 30, 2);
  for (auto& line : lines) line = line.substr(0, line.rfind(' ')) + ";\u27a4 CPU \u27a4 47";
  render::flamegraph::Options options;
  options.flame_chart = true;
  options.direction = render::flamegraph::Direction::Inverted;
  options.color_diffusion = true;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string svg = memtrack::get_flamegraph_with_options(lines, true, options, std::nullopt);
    bytes = svg.size();
    benchmark::DoNotOptimize(svg.data());
  }
  state.counters["svg_KiB"] = static_cast<double>(bytes) / 1024;
}

BENCHMARK(BM_SystemStyle10000StacksDepth50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlameChart1000Points)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
