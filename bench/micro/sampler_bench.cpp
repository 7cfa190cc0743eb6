// The sampler, inside an embedded interpreter made ready for stack reading:
//  - the cost of one sample as the number of Python threads grows,
//  - the sampling period held over a few seconds and the sampler's own CPU,
//  - the memory of the timelines after a simulated eight-hour job.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "src/performance/sampler.h"
#include "src/python/cpython.h"
#include "src/python/startup.h"
#include "src/python/gil.h"

namespace {

using namespace corvelant;

// Starts `count` Python threads that wait 20 frames deep until released.
void start_python_threads(int count) {
  // The caller must hold the GIL. nest(20) calls itself down to n = 0 and blocks there in
  // release.wait(). The names release and threads stay behind as globals of __main__, where
  // stop_python_threads finds them, so one group must be stopped before the next is started.
  std::string code =
      "import threading\n"
      "release = threading.Event()\n"
      "def nest(n):\n"
      "    return nest(n - 1) if n else release.wait()\n"
      "threads = [threading.Thread(target=nest, args=(20,)) for _ in range(" +
      std::to_string(count) + ")]\n"
      "for t in threads: t.start()\n";
  PyRun_SimpleString(code.c_str());
}

// The event is set before the joins, which would otherwise wait forever.
void stop_python_threads() { PyRun_SimpleString("release.set()\nfor t in threads: t.join()\n"); }

void BM_OneSample(benchmark::State& state) {
  python::GilGuard gil;
  start_python_threads(static_cast<int>(state.range(0)));
  performance::PerformanceTrackerInner inner;
  {
    // Samples are timed with the GIL released; the inner scope takes it back before
    // stop_python_threads runs Python code again.
    python::GilRelease release;
    for (auto _ : state) inner.add_all_samples();
  }
  stop_python_threads();
}
BENCHMARK(BM_OneSample)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// utime + stime of the task named `name`, in clock ticks.
long cpu_ticks_of_thread(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  // Stays -1 when no task has the name.
  long ticks = -1;
  while (dirent* entry = readdir(dir)) {
    std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(base + "/comm");
    std::string task_name;
    std::getline(comm, task_name);
    if (task_name != name) continue;
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The task name in stat is in parentheses and may itself hold spaces or a ')', so the split
    // starts after the last one. For "12 (a b) S 1 ..." the text left begins at "S", which is
    // field 3, hence the loop's first index; utime and stime are fields 14 and 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    ticks = utime + stime;
  }
  closedir(dir);
  return ticks;
}

void period_and_cpu(int threads) {
  {
    // The GIL is let go at the end of this block, so that the Python threads can run down to their
    // wait while this thread sleeps.
    python::GilGuard gil;
    start_python_threads(threads);
  }
  auto start = std::chrono::steady_clock::now();
  performance::PerformanceTracker tracker;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Linux cuts thread names to 15 characters, so this must be the cut form. It is read before
  // stop, since a thread's entry under /proc is gone once it has exited.
  long ticks = cpu_ticks_of_thread("PerformanceTrac");
  tracker.stop();
  // Taken before join, so that waiting for the thread to end does not stretch the average period.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  tracker.join();
  uint32_t slices;
  {
    std::lock_guard lock(tracker.inner().thread_samples_mutex);
    slices = tracker.inner().thread_samples.slice_count();
  }
  // With 100 ticks a second, 3 ticks are 0.03 s, or 1% of a core over 3 s.
  double cpu_seconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("%3d Python threads: %u samples in %.2f s, %.1f ms apart on average; sampler CPU %.2f%% of one core\n",
              threads, slices, seconds, seconds * 1000 / slices, 100 * cpu_seconds / seconds);
  python::GilGuard gil;
  stop_python_threads();
}

void eight_hour_timeline_memory() {
  // 28,800,000 ms / 47 ms gives 612,765 slices, the fraction dropped.
  constexpr uint32_t slices = 8 * 3600 * 1000 / 47;
  constexpr int thread_keys = 50, native_keys = 10;
  // uordblks counts heap bytes in use, so the difference taken after the loop leaves out what was
  // freed along the way.
  size_t before = mallinfo2().uordblks;
  performance::ThreadSamples threads;
  performance::NativeThreadSamples natives;
  // All samples point to this one stack, so the figure shows the cost of the timelines and not of
  // the call stacks.
  auto stack = std::make_shared<const memtrack::Callstack>(memtrack::Callstack::from_vec(
      std::vector<memtrack::CallSiteId>(30, {memtrack::FunctionId::of(1), memtrack::LineNumberInfo::line_number(1)})));
  for (uint32_t s = 0; s < slices; ++s) {
    performance::ThreadSlice slice;
    for (int t = 0; t < thread_keys; ++t) {
      slice.emplace_back(performance::ThreadKey{{1}, {static_cast<uint64_t>(t)}},
                         performance::Sampled{performance::ThreadStatus::Running, stack});
    }
    // The factor is 64 bits wide because a 32-bit product would wrap from slice 91,383 on.
    threads.add_time_slice(std::move(slice), s * uint64_t{47'000});
    performance::NativeSlice native;
    for (int n = 0; n < native_keys; ++n) {
      native.emplace_back(performance::NativeKey{{1}, memtrack::FunctionId::of(n)}, performance::ThreadStatusCounts{1, 2, 0, 0});
    }
    natives.add_time_slice(std::move(native), s * uint64_t{47'000});
  }
  size_t after = mallinfo2().uordblks;
  std::printf("8-hour job (%u slices, %d thread and %d library timelines): period %u, timelines use %.1f KiB\n",
              slices, thread_keys, native_keys, threads.period(), static_cast<double>(after - before) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  // With 0 Python installs no signal handlers, so Ctrl-C still ends the program.
  Py_InitializeEx(0);
  python::prepare_stack_reading();
  // Initialisation leaves this thread holding the GIL. It is given up here, or the Python threads
  // could not run while period_and_cpu sleeps; the saved state is restored before exit.
  PyThreadState* main_state = PyEval_SaveThread();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");
  period_and_cpu(1);
  period_and_cpu(50);
  eight_hour_timeline_memory();
  PyEval_RestoreThread(main_state);
  return 0;
}
