// The memory state thread's throughput on a mix of allocations and frees
// over 100,000 call stacks with frequent new peaks, and the cost of a peak
// snapshot (plus the write that follows it) as the number of call stacks
// grows; the latter should stay flat.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "src/memory/api/tracker_state.h"

namespace {

using namespace corvelant;
using namespace corvelant::memory;

memtrack::Callstack stack_of(uint64_t i) {
  return memtrack::Callstack::from_vec({{memtrack::FunctionId::of(i % 97), memtrack::LineNumberInfo::line_number(1)},
                                        {memtrack::FunctionId::of(i), memtrack::LineNumberInfo::bytecode_index(8)}});
}

void BM_StateThreadCommands(benchmark::State& state) {
  TrackerState tracker_state;
  constexpr uint64_t stacks = 100000;
  for (uint64_t i = 0; i < stacks; ++i) {
    TrackingCommand c = RegisterCallstackCommand{{i, ~i}, stack_of(i)};
    run_command(c, tracker_state);
  }
  std::mt19937_64 rng(1);
  std::vector<TrackingCommand> commands;
  std::vector<uint64_t> live;
  for (int i = 0; i < 200000; ++i) {
    // Memory grows slowly overall, so frees keep finding new peaks.
    if (live.empty() || rng() % 100 < 55) {
      uint64_t address = 0x100000000ull + 0x1000 * static_cast<uint64_t>(i);
      uint64_t s = rng() % stacks;
      commands.push_back(AddAllocationCommand{1, {s, ~s}, address, 1 << 20});
      live.push_back(address);
    } else {
      size_t at = rng() % live.size();
      commands.push_back(RemoveAllocationCommand{1, live[at]});
      live[at] = live.back();
      live.pop_back();
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    run_command(commands[next], tracker_state);
    if (++next == commands.size()) {
      state.PauseTiming();
      TrackingCommand reset = ResetCommand{};
      run_command(reset, tracker_state);
      next = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateThreadCommands);

void BM_PeakSnapshot(benchmark::State& state) {
  memtrack::AllocationTrackerCore tracker("bench");
  auto stacks = static_cast<uint64_t>(state.range(0));
  for (uint64_t i = 0; i < stacks; ++i) tracker.get_callstack_id(stack_of(i));
  uint64_t address = 0x1000;
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    // Grow, then free: the free takes a snapshot of every call stack's usage,
    // and the next add writes into the now-shared tree.
    auto id = static_cast<memtrack::CallstackId>(rng() % stacks);
    tracker.add_allocation(1, address, 4096, id);
    tracker.add_allocation(1, address + 0x1000, 4096, id);
    tracker.free_allocation(1, address + 0x1000);
    address += 0x2000;
  }
}
BENCHMARK(BM_PeakSnapshot)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
