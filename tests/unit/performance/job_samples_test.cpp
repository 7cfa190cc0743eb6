/*
 * Feeds hand-made slices and memory readings into recorders and checks the bounded timelines that
 * come out. Slices go in through add_time_slice in time order; finish, called on an rvalue, then
 * consumes the recorder and yields the points of each key beside one shared list of times.
 * Expected values follow from one rule: a point covers `period` slices, and the 1000th full point
 * halves their number and doubles the period. The memory tests check a series that thins itself
 * while keeping its peak, and one test pins the random generator's seeding.
 */
#include "src/performance/timeline/job_samples.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/performance/timeline/memory_series.h"

namespace corvelant::performance {
namespace {

using Counts = JobSamples<NativeKey, ThreadStatusCounts, MeanThreadStatusCount, CountsLifecycle>;
using Threads = JobSamples<ThreadKey, CallstackWithStatus, RandomChoice, CallstackLifecycle>;

NativeKey key(uint64_t library) { return {ProcessUid{1}, memtrack::FunctionId::of(library)}; }

std::vector<std::pair<NativeKey, ThreadStatusCounts>> slice_of(std::initializer_list<uint64_t> libraries) {
  std::vector<std::pair<NativeKey, ThreadStatusCounts>> slice;
  for (uint64_t l : libraries) slice.emplace_back(key(l), ThreadStatusCounts{1, 0, 0, 0});
  return slice;
}

template <typename Samples>
std::vector<size_t> points_per_key(Samples samples) {
  auto timeline = std::move(samples).finish();
  std::vector<size_t> out;
  for (const auto& [k, points] : timeline.data) out.push_back(points.size());
  return out;
}

TEST(JobSamples, PeriodDoublesAtTheLimitAndEveryKeyLinesUp) {
  struct Case {
    uint32_t slices;
    uint32_t period;
    size_t points;
  };
  // A partial point at the end is kept: the job's last slice is its end.
  for (Case c : {Case{1, 1, 1}, Case{999, 1, 999}, Case{1000, 2, 500}, Case{1001, 2, 501}, Case{1003, 2, 502},
                 Case{1999, 2, 1000}, Case{2000, 4, 500}, Case{4000, 8, 500}, Case{8000, 16, 500}}) {
    Counts samples;
    // Library 2 is absent from slices 0, 3, 6 and so on. It first appears at slice 1, and its gaps
    // must be filled for it to have as many points as library 1.
    for (uint32_t i = 0; i < c.slices; ++i) samples.add_time_slice(i % 3 ? slice_of({1, 2}) : slice_of({1}), i * 47'000);
    // With 1003 slices, the 1000th halves 1000 points to 500 and sets the period to 2; the last
    // three slices add one full point and one partial, giving 502. With 2000, a second halving
    // leaves 500 points of 4 slices.
    EXPECT_EQ(samples.period(), c.period) << c.slices;
    auto timeline = std::move(samples).finish();
    EXPECT_EQ(timeline.period, c.period);
    for (const auto& [k, points] : timeline.data) EXPECT_EQ(points.size(), c.points) << c.slices;
    ASSERT_EQ(timeline.times.size(), c.points) << c.slices;
    EXPECT_EQ(timeline.duration_us(), (c.slices - 1) * 47'000ull);
    // Every point covers `period` slices but the last.
    for (size_t i = 0; i + 1 < c.points; ++i) {
      ASSERT_EQ(timeline.times[i].first_us, i * c.period * 47'000ull) << c.slices << " " << i;
      ASSERT_EQ(timeline.times[i].last_us, ((i + 1) * c.period - 1) * 47'000ull) << c.slices << " " << i;
    }
  }
}

TEST(Timeline, PointsAreDrawnWhereTheyHappenedHoweverIrregularTheSampling) {
  Counts samples;
  // A start sample, two late ones, and the final sample 10 ms after the last.
  for (uint64_t at : {0, 47'000, 150'000, 260'000, 270'000}) samples.add_time_slice(slice_of({1}), at);
  auto timeline = std::move(samples).finish();
  // A boundary between two points lies halfway between their times: 47,000 and 150,000 meet at
  // 98,500. The outer boundaries are the first and last times themselves, so five points have six
  // boundaries.
  EXPECT_EQ(timeline.point_boundaries_us(),
            (std::vector<uint64_t>{0, 23'500, 98'500, 205'000, 265'000, 270'000}));
  // 270,000 us spread over the four gaps between five points.
  EXPECT_EQ(timeline.typical_point_us(), 67'500u);

  // A lone sample still has a start and an end, both at 0; a recorder without slices has no
  // boundaries.
  Counts single;
  single.add_time_slice(slice_of({1}), 0);
  auto one = std::move(single).finish();
  EXPECT_EQ(one.point_boundaries_us(), (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(Counts().period(), 1u);
  EXPECT_TRUE(std::move(Counts()).finish().point_boundaries_us().empty());
}

TEST(JobSamples, LateKeysStartWithUnstartedPointsAndMissingKeysTurnDead) {
  Threads samples;
  auto stack = std::make_shared<const memtrack::Callstack>();
  ThreadKey early{ProcessUid{1}, GlobalThreadId{10}}, late{ProcessUid{1}, GlobalThreadId{11}};
  uint64_t at = 0;
  // The period doubles at slices 1000 and 2000, so 2500 slices make 625 full points of 4, and the
  // next slice opens a fresh point.
  for (int i = 0; i < 2500; ++i) samples.add_time_slice({{early, Sampled{ThreadStatus::Running, stack}}}, at++);
  ASSERT_EQ(samples.period(), 4u);
  samples.add_time_slice({{late, Sampled{ThreadStatus::Waiting, stack}}}, at++);  // early is missing now
  samples.add_time_slice({}, at++);                                               // a slice with nothing
  samples.add_time_slice({}, at++);
  samples.add_time_slice({}, at++);
  EXPECT_EQ(samples.slice_count(), 2504u);
  auto timeline = std::move(samples).finish();
  ASSERT_EQ(timeline.data.size(), 2u);
  const auto& late_points = timeline.data[1].second;
  ASSERT_EQ(late_points.size(), 626u);
  for (size_t i = 0; i < 625; ++i) ASSERT_TRUE(std::holds_alternative<Unstarted>(late_points[i])) << i;
  // The last point holds one sample and three dead slices: whichever the
  // random choice picked, it is no longer unstarted.
  EXPECT_FALSE(std::holds_alternative<Unstarted>(late_points.back()));
  const auto& early_points = timeline.data[0].second;
  // Missing from the four slices of the last point, the early thread has only dead samples to
  // choose from.
  EXPECT_TRUE(std::holds_alternative<Dead>(early_points.back()));
}

TEST(JobSamples, MeansOfCountsIncludeTheZerosOfMissingSlices) {
  EXPECT_EQ(MeanThreadStatusCount::summarize({{2, 0, 0, 0}, {0, 1, 0, 0}}, *std::make_unique<Pcg128>(1)),
            (ThreadStatusCounts{1, 0.5f, 0, 0}));
  Counts samples;
  // Slice 0 is empty, so library 7 is first seen at slice 1, and the first mean is 0.5 only if the
  // slice before it counts as zero.
  for (int i = 0; i < 1000; ++i) samples.add_time_slice(i % 2 ? slice_of({7}) : slice_of({}), i);
  auto timeline = std::move(samples).finish();
  ASSERT_EQ(timeline.data.size(), 1u);
  // Period 2 after the halving: each point averages one slice with the
  // library seen and one with zeros.
  for (const auto& counts : timeline.data[0].second) EXPECT_FLOAT_EQ(counts[0], 0.5f);
}

TEST(Pcg128, XslRrOutputOfAKnownState) {
  // Seed 42 with its lowest bit set is 43, so those two seeds share a state; 44 becomes 45 and
  // starts elsewhere.
  Pcg128 a(42), b(42), c(43);
  uint64_t first = a.next_u64();
  EXPECT_EQ(first, b.next_u64());
  EXPECT_EQ(Pcg128(43).next_u64(), first);  // the lowest bit is set either way
  EXPECT_NE(Pcg128(44).next_u64(), first);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(c.below(7), 7u);
}

TEST(MemorySeries, StaysBoundedAndKeepsTheHighs) {
  MemorySeries series;
  for (uint64_t i = 0; i < 10 * MemorySeries::MAX_POINTS; ++i) {
    uint64_t bytes = i == 12'345 ? 900 : i % 7;  // one short spike in a long run
    // The second argument reports the peak. It is 6 for each ordinary sample, so after the first
    // only the spike raises it, and the 6s that follow must not lower it.
    series.add(MemoryPoint{i * 47'000, bytes, bytes + 1, {{1, {bytes, bytes + 1}}}}, std::max<uint64_t>(bytes, 6));
  }
  const auto& points = series.points();
  EXPECT_LT(points.size(), MemorySeries::MAX_POINTS);
  EXPECT_GT(points.size(), MemorySeries::MAX_POINTS / 4);
  auto spike = std::find_if(points.begin(), points.end(), [](const MemoryPoint& p) { return p.tracked == 900; });
  ASSERT_NE(spike, points.end());
  EXPECT_EQ(spike->at_us, 12'345u * 47'000);
  EXPECT_EQ(spike->processes.at(1), (ProcessMemory{900, 901}));
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end(),
                             [](const MemoryPoint& a, const MemoryPoint& b) { return a.at_us < b.at_us; }));
  ASSERT_TRUE(series.peak());
  EXPECT_EQ(series.peak()->bytes, 900u);
  EXPECT_EQ(series.peak()->at_us, 12'345u * 47'000);
}

TEST(MemorySeries, APeakBetweenSamplesIsAPointOfItsOwn) {
  MemorySeries series;
  series.add(MemoryPoint{0, 10, 0, {}}, 10);
  series.add(MemoryPoint{47'000, 20, 0, {}}, 50);  // the peak came and went since the last point
  // The peak is still 50, not a new one, so this sample adds just itself: three samples and one
  // peak point make four.
  series.add(MemoryPoint{94'000, 30, 0, {}}, 50);
  const auto& points = series.points();
  ASSERT_EQ(points.size(), 4u);
  EXPECT_EQ(points[1].at_us, 23'500u);
  EXPECT_EQ(points[1].tracked, 50u);
  ASSERT_TRUE(series.peak());
  EXPECT_EQ(series.peak()->at_us, 23'500u);
  EXPECT_EQ(series.peak()->bytes, 50u);
}

TEST(MemorySeries, EachProcessMeetsThePeakWithItsShareAtThatMoment) {
  MemorySeries series;
  series.add(MemoryPoint{0, 30, 45, {{1, {10, 20}}, {3, {20, 25}}}}, 30, {{1, 10}, {3, 20}});
  // Process 3 ended after the peak; process 2 started before it.
  series.add(MemoryPoint{47'000, 40, 60, {{1, {30, 40}}, {2, {10, 20}}}}, 100, {{1, 60}, {2, 25}, {3, 15}});
  const MemoryPoint& top = series.points().at(1);
  EXPECT_EQ(top.tracked, 100u);
  EXPECT_EQ(top.processes.at(1).tracked, 60u);
  EXPECT_EQ(top.processes.at(2).tracked, 25u);
  EXPECT_EQ(top.processes.at(3), (ProcessMemory{15, 25}));  // alive then: its last resident reading
  // 40 + 20 from the later sample for processes 1 and 2, plus 25 from the earlier one for process
  // 3.
  EXPECT_EQ(top.resident, 85u);
  // The later point keeps its own readings.
  EXPECT_EQ(series.points().at(2).processes.at(1).tracked, 30u);
}

}  // namespace
}  // namespace corvelant::performance
