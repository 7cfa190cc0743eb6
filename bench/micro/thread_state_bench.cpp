// Cost of the per-allocation sampling decision against the cheapest thing an
// allocation function could do with a thread-local word (one add and store),
// measured in the same run. Prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "src/memory/thread_state/thread_state.h"

namespace {

[[gnu::tls_model("initial-exec")]] constinit thread_local uint64_t baseline_word = 0;

[[gnu::noinline]] uint64_t baseline_decision(uint64_t size) {
  baseline_word += size;
  return baseline_word >> 63;
}

[[gnu::noinline]] uint64_t sampling_decision(uint64_t size) {
  return corvelant::memory::should_sample_allocation(size);
}

double baseline_ns = 0, sampling_ns = 0;

void BM_Baseline(benchmark::State& state) {
  uint64_t size = 64;
  for (auto _ : state) benchmark::DoNotOptimize(baseline_decision(size));
}

void BM_ShouldSampleAllocation(benchmark::State& state) {
  corvelant::memory::enable_tracking_on_thread_start();
  uint64_t size = 64;
  for (auto _ : state) benchmark::DoNotOptimize(sampling_decision(size));
}

BENCHMARK(BM_Baseline);
BENCHMARK(BM_ShouldSampleAllocation);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.benchmark_name() == "BM_Baseline") baseline_ns = run.GetAdjustedRealTime();
      if (run.benchmark_name() == "BM_ShouldSampleAllocation") sampling_ns = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (baseline_ns > 0) {
    std::printf("\nsampling decision: %.2f ns per call, %.2fx the bare thread-local add (%.2f ns)\n", sampling_ns,
                sampling_ns / baseline_ns, baseline_ns);
  }
  benchmark::Shutdown();
}
