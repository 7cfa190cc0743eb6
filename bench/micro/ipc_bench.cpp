// One request cycle of the parent over 1, 8 and 32 connected children, each
// answering at once with a sample of 10 threads 20 frames deep: the cycle
// must stay well inside the 47 ms sampling period.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "src/ipc/messages.h"
#include "src/ipc/parent/child_process_manager.h"
#include "tests/support/fake_child.h"

namespace {

using namespace corvelant;

// Ten threads with a separate Callstack object each, though all hold the same 20 function ids, 0
// to 19.
performance::ProcessPerformanceSample typical_sample() {
  performance::ProcessPerformanceSample sample;
  sample.process.value = 4242;
  for (uint64_t t = 0; t < 10; ++t) {
    std::vector<memtrack::CallSiteId> frames;
    for (uint64_t f = 0; f < 20; ++f) frames.push_back({memtrack::FunctionId::of(f), memtrack::LineNumberInfo::bytecode_index(8)});
    auto stack = std::make_shared<const memtrack::Callstack>(memtrack::Callstack::from_vec(frames));
    sample.python_callstacks.push_back({GlobalThreadId{t}, std::move(stack), performance::ThreadStatus::Running});
  }
  return sample;
}

void BM_RequestCycle(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The process id keeps the directories of benchmark runs going on at the same time apart.
  fs::path dir = fs::temp_directory_path() / ("corvelant-ipc-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto [sender, receiver] = make_channel<memory::TrackingCommand>();
  auto manager = ipc::ChildProcessManager::run_ipc_parent(dir.string(), sender);
  std::vector<std::unique_ptr<test_support::FakeChild>> children;
  for (int64_t i = 0; i < state.range(0); ++i) {
    children.push_back(std::make_unique<test_support::FakeChild>(dir.string()));
    children.back()->serve(std::chrono::milliseconds(0), typical_sample());
  }
  while (manager->connected_children() != static_cast<size_t>(state.range(0))) std::this_thread::yield();
  size_t answered = 0, cycles = 0;
  for (auto _ : state) {
    answered += manager->run_command_in_children_blocking({}).size();
    ++cycles;
  }
  // Equals the number of children when each one answers in every cycle, so 8 for Arg(8); a lower
  // figure means that answers were missed and the time is not comparable.
  state.counters["answered_per_cycle"] = static_cast<double>(answered) / static_cast<double>(cycles);
  // Shutting down ends the connections but leaves the descriptors open, as the child objects still
  // exist. The manager goes next, then the children, and the directory they were all given goes
  // last.
  for (auto& child : children) ::shutdown(child->fd(), SHUT_RDWR);
  manager.reset();
  children.clear();
  fs::remove_all(dir);
}
// Wall time is what counts, because CPU time would leave out the calling thread's wait for
// answers.
BENCHMARK(BM_RequestCycle)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
