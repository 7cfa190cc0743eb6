// Size and time of the report archive at zstd level 19 for a realistic
// report: flame graphs and thread timelines rendered by our own renderer,
// a few MiB of SVG in all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "backend/archive/archiver.h"
#include "backend/archive/combo_key.h"
#include "memtrack/flamegraph/flamegraph.h"

namespace {

// The generator has a fixed seed, so each run renders the same six graphs from the same stacks and
// its size counters can be compared with those of another run.
std::vector<std::pair<std::string, std::string>> realistic_report() {
  std::mt19937 rng(3);
  std::vector<std::pair<std::string, std::string>> files;
  auto stacks = [&](size_t count, size_t depth) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
      std::string line;
      for (size_t d = 0; d < depth; ++d) {
        // At depth d there are 200 line numbers (10 to 209) and 2 + d step names, so stacks share
        // few whole paths and the rendered graphs stay wide.
        line += "pipeline/stage_" + std::to_string(d) + ".py:" + std::to_string(10 + rng() % 200) + " (step_" +
                std::to_string(rng() % (2 + d)) + ");";
      }
      // Each frame ends in ';'. Turning the last one into a space gives the folded form, "a;b;" to
      // "a;b 17" once the count is added. It needs depth of at least 1, since back() on an empty
      // string is undefined.
      line.back() = ' ';
      lines.push_back(line + std::to_string(1 + rng() % 5000));
    }
    return lines;
  };
  auto memory = stacks(3000, 25);
  files.emplace_back("peak-memory.svg", memtrack::get_flamegraph(memory, false, "Peak", "sub", "MiB", true));
  files.emplace_back("peak-memory-reversed.svg", memtrack::get_flamegraph(memory, true, "Peak", "sub", "MiB", true));
  render::flamegraph::Options chart;
  chart.flame_chart = true;
  chart.direction = render::flamegraph::Direction::Inverted;
  for (int t = 1; t <= 4; ++t) {
    auto points = stacks(1000, 15);
    files.emplace_back("performance/thread-" + std::to_string(t) + ".svg",
                       memtrack::get_flamegraph_with_options(points, true, chart, std::nullopt));
  }
  return files;
}

void BM_ArchiveRealisticReport(benchmark::State& state) {
  auto files = realistic_report();
  size_t input = 0;
  for (const auto& [name, content] : files) input += content.size();
  // Made once, outside the timed loop, so key generation does not count towards the archive time.
  std::string key = corvelant::archive::generate_combo_key();
  size_t output = 0;
  for (auto _ : state) {
    // mkstemp overwrites the X characters in place, so the template has to be set up anew in each
    // iteration.
    char path[] = "/tmp/corvelant-archive-bench-XXXXXX";
    int fd = mkstemp(path);
    {
      // The inner scope destroys the archiver before the file is measured and its descriptor
      // closed.
      corvelant::archive::ArchiverV1 archiver(fd, key);
      for (const auto& [name, content] : files) archiver.add_file(name, content);
      archiver.finish();
    }
    // Seeking to the end returns the file size. Each iteration overwrites it, so the counters
    // below describe the last archive.
    output = static_cast<size_t>(lseek(fd, 0, SEEK_END));
    close(fd);
    unlink(path);
  }
  state.counters["input_MiB"] = static_cast<double>(input) / (1 << 20);
  state.counters["archive_KiB"] = static_cast<double>(output) / 1024;
  state.counters["ratio"] = static_cast<double>(input) / static_cast<double>(output);
}
BENCHMARK(BM_ArchiveRealisticReport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
