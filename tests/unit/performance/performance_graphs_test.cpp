#include <gtest/gtest.h>

#include <map>

#include "src/performance/report/dump_profile.h"
#include "src/performance/report/native_thread_chart.h"
#include "src/performance/report/status_frames.h"
#include "src/performance/report/time_axis.h"

namespace corvelant::performance {
namespace {

class Functions : public memtrack::ReadFunctionLocations {
 public:
  memtrack::FunctionLocation get_function_and_filename_and_display_filename(memtrack::FunctionId id) const override {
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
  void add_file(const std::string& path, std::string_view bytes) override { files[path] = std::string(bytes); }
};

struct Fixture {
  Functions functions;
  NoLines lines;
  KeepAsIs cleaner;
  MapSink sink;
  PrintContext print{sink, functions, lines, cleaner};
};

std::vector<std::string> labels_of(const std::string& axis) {
  std::vector<std::string> labels;
  for (size_t at = axis.find("<text "); at != std::string::npos; at = axis.find("<text ", at + 1)) {
    size_t start = axis.find('>', at) + 1;
    labels.push_back(axis.substr(start, axis.find("</text>", start) - start));
  }
  return labels;
}

TEST(TimeAxis, LabelFormsFollowTheTotalDuration) {
  EXPECT_EQ(labels_of(dump_timeline_axis(4700)),
            (std::vector<std::string>{"0.000s", "0.470s", "0.940s", "1.410s", "1.880s", "2.350s", "2.820s", "3.290s",
                                      "3.760s", "4.230s", "4.700s"}));
  auto minutes = labels_of(dump_timeline_axis(90'000));
  EXPECT_EQ(minutes.front(), "0m 0s");
  EXPECT_EQ(minutes[1], "0m 9s");
  EXPECT_EQ(minutes.back(), "1m 30s");
  auto hours = labels_of(dump_timeline_axis(7'200'000));
  EXPECT_EQ(hours.front(), "0h 0m");
  EXPECT_EQ(hours[1], "0h 12m");
  EXPECT_EQ(hours.back(), "2h 0m");
  EXPECT_EQ(elapsed_ms_to_string(1050, 4700), "1.050s");
  std::string axis = dump_timeline_axis(0);
  EXPECT_NE(axis.find("<path class=\"tick\" d=\"M1188.00 36 L1188.00 26\""), std::string::npos);
  EXPECT_NE(axis.find("text-anchor=\"end\">0.000s</text>"), std::string::npos);
  EXPECT_TRUE(axis.ends_with("\n</svg>"));
}

TEST(DumpProfile, AJobWithoutSamples) {
  Fixture f;
  PerformanceTrackerInner inner;
  auto section = dump_profile(inner, f.print);
  EXPECT_TRUE(section.elements.empty());
  EXPECT_EQ(section.duration_ms, 0u);
  EXPECT_EQ(f.sink.files.at("performance.prof"), "No runtime data available, perhaps the job was too short-lived 1");
  EXPECT_NE(f.sink.files.at("performance.svg").find("No runtime data available"), std::string::npos);
  EXPECT_NE(f.sink.files.at("performance-reversed.svg").find("Runtime flamegraph, Reversed"), std::string::npos);
  EXPECT_EQ(f.sink.files.size(), 4u);  // the three above and the axis
  for (const auto& label : labels_of(f.sink.files.at("performance/timeline_axis.svg"))) EXPECT_EQ(label, "0.000s");
}

// Each sample's stretch of time (here the first 47 ms) is split as the
// kernel counted it: on the CPU, waiting for one, and the rest waiting.
TEST(DumpProfile, RuntimeLinesCountTheMicrosecondsOfEachStateUnderTheStatusFrame) {
  Fixture f;
  PerformanceTrackerInner inner;
  ThreadSlice slice;
  auto stack = memtrack::Callstack::from_vec({{memtrack::FunctionId::of(1), memtrack::LineNumberInfo::line_number(3)}});
  std::vector<PythonThreadSample> threads = {
      {GlobalThreadId{5}, stack, ThreadStatus::WaitingForCpu, "", {30'000, 10'000}},
      {GlobalThreadId{6}, stack, ThreadStatus::Running, "", {90'000, 0}},  // more than the stretch: capped
  };
  inner.add_process_callstack_samples(ProcessUid{9}, threads, slice, 47'000);
  dump_flamegraphs(inner.callstack_counts, f.print);
  EXPECT_EQ(f.sink.files.at("performance.prof"),
            "job.py:3 (work);\u27A4 CPU \u27A4 77000\n"
            "job.py:3 (work);\u21C4 Waiting for a CPU \u21C4 10000\n"
            "job.py:3 (work);\u25F7 Waiting \u25F7 7000");
}

TEST(DumpTimelines, ProcessesInFirstSeenOrderWithTheirThreadsAndLibraries) {
  Fixture f;
  auto stack = std::make_shared<const memtrack::Callstack>(
      memtrack::Callstack::from_vec({{memtrack::FunctionId::of(1), memtrack::LineNumberInfo::line_number(3)}}));
  ThreadTimelineData threads;
  threads.period = 2;
  // The second point came late: it is drawn wider than the others.
  threads.times = {{0, 47'000}, {94'000, 200'000}, {300'000, 300'000}};
  threads.data.push_back({ThreadKey{{200}, {201}}, {Unstarted{}, Sampled{ThreadStatus::Running, stack}, Dead{}}});
  threads.data.push_back({ThreadKey{{100}, {100}}, {Sampled{ThreadStatus::Waiting, stack}, Sampled{ThreadStatus::Running, stack}, Dead{}}});
  NativeTimelineData natives;
  natives.times = threads.times;
  natives.data.push_back({NativeKey{{100}, memtrack::FunctionId::of(50)}, {{0, 2, 0, 0}, {0, 3, 0, 0}, {0, 2, 0, 0}}});
  natives.data.push_back({NativeKey{{100}, memtrack::FunctionId::of(77)}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}});
  natives.data.push_back({NativeKey{{200}, UNREGISTERED_THREADS}, {{1, 0, 0, 0}, {1, 0, 0, 0}, {0.5f, 0, 0, 0}}});
  TimelineLabels labels;
  labels.processes[{100}] = "python3 job.py --fast";
  labels.threads[{{100}, {100}}] = "MainThread";
  auto elements = dump_timelines(threads, natives, labels, f.print);

  std::vector<std::string> titles;
  for (const auto& e : elements) std::visit([&](const auto& v) { titles.push_back(v.title); }, e);
  EXPECT_EQ(titles, (std::vector<std::string>{"Process 200", "Thread 201", "UNKNOWN threads",
                                              "Process 100: python3 job.py --fast",
                                              "Thread 100: MainThread (main thread)",
                                              "libopenblasp-r0.3.21.so threads"}));
  EXPECT_EQ(std::get<NativeThreadsTimeline>(elements[2]).svg_path, "performance/nativethreads-3.svg");
  EXPECT_EQ(std::get<NativeThreadsTimeline>(elements[5]).svg_path, "performance/nativethreads-1.svg");
  EXPECT_FALSE(f.sink.files.count("performance/nativethreads-2.svg"));  // a library with no data: a gap

  const std::string& thread = f.sink.files.at("performance/thread-1.svg");
  EXPECT_EQ(thread.find("__ZEM-SUBTITLE-HERE__"), std::string::npos);
  EXPECT_EQ(thread.find("</svg></svg>"), std::string::npos);
  EXPECT_NE(thread.find(extra_content_for_timeline_svg()), std::string::npos);
  EXPECT_NE(thread.find("font-family:monospace;"), std::string::npos);
  EXPECT_NE(thread.find("class=\"unstarted-frame\""), std::string::npos);
  EXPECT_NE(thread.find("class=\"dead-frame\""), std::string::npos);
  EXPECT_NE(thread.find("class=\"running-frame\""), std::string::npos);

  // Points span halfway to their neighbours' centres: 0-85.25, 85.25-223.5 and 223.5-300 ms.
  EXPECT_NE(thread.find("(85 ms, "), std::string::npos);
  EXPECT_NE(thread.find("(138 ms, "), std::string::npos);
  EXPECT_NE(thread.find("(76 ms, "), std::string::npos);

  EXPECT_EQ(f.sink.files.at("performance/nativethreads-1.json"),
            "{\"max_threads\":3,\"status_counts\":{\"Running\":null,\"Waiting\":[2.0,3.0,2.0],\"Uninterruptible\":null,"
            "\"Other\":null,\"WaitingForCpu\":null},\"num_samples\":3,\"shared_library\":\"libopenblasp-r0.3.21.so\","
            "\"times_ms\":[23.5,147.0,300.0]}");
  const std::string& chart = f.sink.files.at("performance/nativethreads-1.svg");
  EXPECT_NE(chart.find("  preserveAspectRatio=\"none\" "), std::string::npos);
  EXPECT_EQ(chart.find(" width=\"1150\" "), std::string::npos);
  EXPECT_NE(chart.find(">Waiting</text>"), std::string::npos);
  EXPECT_EQ(chart.find(">CPU</text>"), std::string::npos);
  EXPECT_NE(chart.find("# threads"), std::string::npos);
}

TEST(NativeThreadChart, MaxThreadsIsTheCeilingOfThePointSums) {
  NativeThreadStatusCountTimeline chart({{0.5f, 0.75f, 0, 0}, {0.25f, 0, 0, 0}}, {{0, 0}, {50'000, 50'000}}, 50'000,
                                        "lib.so");
  EXPECT_EQ(chart.max_threads(), 2u);
  EXPECT_EQ(chart.to_json(),
            "{\"max_threads\":2,\"status_counts\":{\"Running\":[0.5,0.25],\"Waiting\":[0.75,0.0],\"Uninterruptible\":null,"
            "\"Other\":null,\"WaitingForCpu\":null},\"num_samples\":2,\"shared_library\":\"lib.so\",\"times_ms\":[0.0,50.0]}");
  NativeThreadStatusCountTimeline empty({{0, 0, 0, 0}}, {{0, 0}}, 0, "lib.so");
  EXPECT_FALSE(empty.has_data());
  NativeThreadStatusCountTimeline tenth({{0.1f, 0, 0, 0}}, {{0, 0}}, 0, "x");
  EXPECT_NE(tenth.to_json().find("[0.1]"), std::string::npos);
}

}  // namespace
}  // namespace corvelant::performance
