#include <gtest/gtest.h>

#include <map>

#include "src/performance/report/dump_profile.h"
#include "src/performance/report/status_frames.h"
#include "src/performance/report/timeline_data.h"

namespace corvelant::performance {
namespace {

class Functions : public memtrack::ReadFunctionLocations {
 public:
  memtrack::FunctionLocation get_function_and_filename_and_display_filename(memtrack::FunctionId id) const override {
    // Id 50 plays a native library and id 1 a Python function; other ids come back as UNKNOWN.
    if (id.as_u64() == 50) return {"non-python-thread", "/usr/lib/libopenblasp-r0.3.21.so", "/usr/lib/libopenblasp-r0.3.21.so"};
    if (id.as_u64() == 1) return {"work", "/app/job.py", "job.py"};
    return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
  }
};
class NoLines : public memtrack::LineCacher {
 public:
  std::optional<std::string> get_source_line(std::string_view, uint32_t) const override { return std::nullopt; }
};
class KeepAsIs : public memtrack::CallstackCleaner {
 public:
  memtrack::Callstack cleanup(const memtrack::Callstack& c) const override { return c; }
};
class MapSink : public memtrack::OutputSink {
 public:
  std::map<std::string, std::string> files;
  // The bytes are copied, since the view need not outlive the call; a second write to a path
  // replaces the first.
  void add_file(const std::string& path, std::string_view bytes) override { files[path] = std::string(bytes); }
};

struct Fixture {
  Functions functions;
  NoLines lines;
  KeepAsIs cleaner;
  MapSink sink;
  // Members are initialised in the order declared, so print comes after the four objects it is
  // built from.
  PrintContext print{sink, functions, lines, cleaner};
};

TEST(DumpProfile, AJobWithoutSamples) {
  Fixture f;
  PerformanceTrackerInner inner;
  auto section = dump_profile(inner, f.print);
  EXPECT_EQ(section.duration_ms, 0u);
  // The trailing 1 is a count. Flame graph lines need one: rendering lines without counts fails,
  // so the message is given a width of its own.
  EXPECT_EQ(f.sink.files.at("performance.prof"), "No runtime data available, perhaps the job was too short-lived 1");
  EXPECT_NE(f.sink.files.at("performance.svg").find("No runtime data available"), std::string::npos);
  EXPECT_NE(f.sink.files.at("performance-reversed.svg").find("Runtime flamegraph, Reversed"), std::string::npos);
  auto document = nlohmann::json::parse(f.sink.files.at("performance/timelines.json"));
  EXPECT_TRUE(document["processes"].empty());
  EXPECT_EQ(f.sink.files.at("performance/timelines.js"),
            "window.corvelantTimelines = " + f.sink.files.at("performance/timelines.json") + ";\n");
  EXPECT_EQ(f.sink.files.size(), 5u);
}

// Each sample's stretch of time (47 ms) is split as the kernel counted it:
// on the CPU, waiting for one, and the rest waiting. The rest of a thread
// runnable at the sample waits for the next: the kernel counts the wait for
// a CPU the thread is in the middle of only once it ends.
TEST(DumpProfile, RuntimeLinesCountTheMicrosecondsOfEachStateUnderTheStatusFrame) {
  Fixture f;
  PerformanceTrackerInner inner;
  ThreadSlice slice;
  auto stack = std::make_shared<const memtrack::Callstack>(
      memtrack::Callstack::from_vec({{memtrack::FunctionId::of(1), memtrack::LineNumberInfo::line_number(3)}}));
  std::vector<PythonThreadSample> first = {
      {GlobalThreadId{5}, stack, ThreadStatus::WaitingForCpu, "", {30'000, 10'000}},  // 7 ms unexplained
      {GlobalThreadId{6}, stack, ThreadStatus::Running, "", {90'000, 0}},  // more than the stretch: capped
  };
  inner.add_process_callstack_samples(ProcessUid{9}, first, slice, 47'000);
  inner.finish();
  std::vector<PythonThreadSample> second = {
      // The 5 ms of waiting for a CPU counted now explain 5 of the 7 held;
      // the other 2 were plain waiting.
      {GlobalThreadId{5}, stack, ThreadStatus::Waiting, "", {0, 5'000}},
      {GlobalThreadId{6}, stack, ThreadStatus::Running, "", {47'000, 0}},
  };
  inner.add_process_callstack_samples(ProcessUid{9}, second, slice, 94'000);
  dump_flamegraphs(inner.callstack_counts, f.print);
  EXPECT_EQ(f.sink.files.at("performance.prof"),
            "job.py:3 (work);\u27A4 CPU \u27A4 124000\n"
            "job.py:3 (work);\u25F7 Waiting \u25F7 49000\n"
            "job.py:3 (work);\u21C4 Waiting for a CPU \u21C4 15000");
}

// A thread seen queued for a CPU in a wait's system call was woken from
// the wait and has not run yet; anywhere else, it was put off a CPU in the
// middle of its work. Its CPU time goes to where it was seen at work,
// whenever that was, and the time it spent off a CPU to where it was seen
// waiting. One on a CPU as its state was read but off it by the time its
// frames were may show the sleep it went into after its work.
TEST(DumpProfile, CpuTimeGoesToTheStacksAThreadWasSeenAtWorkIn) {
  Fixture f;
  PerformanceTrackerInner inner;
  ThreadSlice slice;
  auto at = [](uint32_t line) {
    return std::make_shared<const memtrack::Callstack>(
        memtrack::Callstack::from_vec({{memtrack::FunctionId::of(1), memtrack::LineNumberInfo::line_number(line)}}));
  };
  const auto work = at(3), sleep = at(9);
  const GlobalThreadId thread{7};
  inner.add_process_callstack_samples(ProcessUid{9}, {{thread, sleep, ThreadStatus::Waiting, "", {10'000, 0}}}, slice,
                                      47'000);
  inner.add_process_callstack_samples(
      ProcessUid{9}, {{thread, work, ThreadStatus::WaitingForCpu, "", {10'000, 0}, false}}, slice, 94'000);
  inner.add_process_callstack_samples(
      ProcessUid{9}, {{thread, sleep, ThreadStatus::WaitingForCpu, "", {10'000, 0}, true}}, slice, 141'000);
  inner.add_process_callstack_samples(
      ProcessUid{9}, {{thread, sleep, ThreadStatus::Running, "", {10'000, 0}, false, true}}, slice, 188'000);
  inner.finish();
  inner.add_process_callstack_samples(ProcessUid{9}, {{thread, sleep, ThreadStatus::Waiting, "", {10'000, 0}}}, slice,
                                      235'000);
  dump_flamegraphs(inner.callstack_counts, f.print);
  const std::string& lines = f.sink.files.at("performance.prof");
  EXPECT_NE(lines.find("job.py:3 (work);\u27A4 CPU \u27A4 50000"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("job.py:9 (work);\u27A4 CPU"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("job.py:3 (work);\u25F7 Waiting"), std::string::npos) << lines;
}

TEST(TimelineDocument, ProcessesInFirstSeenOrderWithTheirThreadsAndPoolsOnOneTimeAxis) {
  Fixture f;
  auto stack = std::make_shared<const memtrack::Callstack>(
      memtrack::Callstack::from_vec({{memtrack::FunctionId::of(1), memtrack::LineNumberInfo::line_number(3)}}));
  ThreadTimelineData threads;
  threads.period = 2;
  // The second point came late: it stands for a longer stretch.
  threads.times = {{0, 47'000}, {94'000, 200'000}, {300'000, 300'000}};
  // Process 200 is added first, so it leads the document although its number is higher.
  threads.data.push_back({ThreadKey{{200}, {201}}, {Unstarted{}, Sampled{ThreadStatus::Running, stack}, Dead{}}});
  threads.data.push_back({ThreadKey{{100}, {100}},
                          {Sampled{ThreadStatus::Running, stack}, Sampled{ThreadStatus::Running, stack},
                           Sampled{ThreadStatus::WaitingForCpu, stack}}});
  NativeTimelineData natives;
  natives.times = threads.times;
  natives.data.push_back({NativeKey{{100}, memtrack::FunctionId::of(50)}, {{0, 2, 0, 0, 0}, {0, 3, 0, 0, 0}, {0, 2, 0, 0, 0}}});
  natives.data.push_back({NativeKey{{100}, memtrack::FunctionId::of(77)}, {{}, {}, {}}});  // never showed: left out
  natives.data.push_back({NativeKey{{200}, UNREGISTERED_THREADS}, {{1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {0.5f, 0, 0, 0, 0}}});
  TimelineLabels labels;
  labels.processes[{100}] = "python3 job.py --fast";
  // Thread and process number are equal here, which marks the main thread in the title.
  labels.threads[{{100}, {100}}] = "MainThread";
  MemorySeries memory;
  std::map<NativeKey, uint64_t> cpu{{NativeKey{{100}, memtrack::FunctionId::of(50)}, 2'500'000}};
  std::map<uint32_t, uint64_t> peaks;
  auto document = timeline_document({threads, natives, labels, memory, cpu, 300'000, peaks}, f.print);

  EXPECT_EQ(document["duration_ms"], 300.0);
  ASSERT_EQ(document["processes"].size(), 2u);
  const auto& first = document["processes"][0];
  EXPECT_EQ(first["title"], "Process 200");
  EXPECT_EQ(first["threads"][0]["title"], "Thread 201");
  EXPECT_EQ(first["pools"][0]["library"], "UNKNOWN");
  const auto& second = document["processes"][1];
  EXPECT_EQ(second["title"], "Process 100: python3 job.py --fast");
  EXPECT_EQ(second["threads"][0]["title"], "Thread 100: MainThread (main thread)");
  EXPECT_EQ(second["pools"].size(), 1u);
  EXPECT_EQ(second["pools"][0]["library"], "libopenblasp-r0.3.21.so");
  EXPECT_EQ(second["pools"][0]["cpu_seconds"], 2.5);
  EXPECT_EQ(second["pools"][0]["max_threads"], 3);
  // Counts are turned round: the input holds the statuses of each point, the document the points
  // of each status.
  EXPECT_EQ(second["pools"][0]["counts"][1], nlohmann::json::parse("[2.0, 3.0, 2.0]"));

  // Points reach halfway to their neighbours' centres (0, 85.3, 223.5 and
  // 300 ms); runs of one state and stack are one span.
  EXPECT_EQ(second["threads"][0]["spans"], nlohmann::json::parse("[[0.0, 223.5, 0, 0], [223.5, 300.0, 4, 0]]"));
  // The point centres are 23.5, 147 and 300 ms, so this span starts at 85.25, written as 85.3, and
  // ends at 223.5. The unstarted and dead points beside it draw nothing.
  EXPECT_EQ(first["threads"][0]["spans"], nlohmann::json::parse("[[85.3, 223.5, 0, 0]]"));
  EXPECT_EQ(second["threads"][0]["max_depth"], 1);
  // Stacks, frames and functions are tables.
  EXPECT_EQ(document["stacks"], nlohmann::json::parse("[[0]]"));
  EXPECT_EQ(document["frames"], nlohmann::json::parse("[[0, 3, \"\"]]"));
  EXPECT_EQ(document["functions"][0]["name"], "work");
  EXPECT_EQ(document["functions"][0]["file"], "job.py");
  EXPECT_EQ(document["functions"][0]["kind"], "user");
  EXPECT_EQ(document["states"][4], "Waiting for a CPU");
  // The series received no points, so the document has null in place of memory data.
  EXPECT_TRUE(document["memory"].is_null());
}

}  // namespace
}  // namespace corvelant::performance
