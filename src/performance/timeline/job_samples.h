#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memtrack/util/hashing.h"
#include "src/performance/records.h"
#include "src/performance/timeline/pcg.h"

// Bounded timelines: a time slice per sampling step, folded into at most
// 1000 points per key, where each point stands for `period` slices and the
// period doubles (halving the points) whenever the limit is reached. Each
// point keeps when its slices were taken, so the report draws it where it
// happened however irregular the sampling was.
namespace corvelant::performance {

// Reduces the items of one point to one item.
struct RandomChoice {
  template <typename Item>
  static Item summarize(std::vector<Item> items, Pcg128& rng) {
    if (items.empty()) throw std::logic_error("This should never fail because period is never zero");
    return std::move(items[rng.below(items.size())]);
  }
};

struct MeanThreadStatusCount {
  static ThreadStatusCounts summarize(const std::vector<ThreadStatusCounts>& items, Pcg128&) {
    ThreadStatusCounts sum{};
    for (const auto& item : items) {
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += item[i];
    }
    if (items.size() == 2) {
      for (float& v : sum) v *= 0.5f;
    } else {
      for (float& v : sum) v /= static_cast<float>(items.size());
    }
    return sum;
  }
};

// What fills a key's timeline before its first sample, and while missing.
struct CallstackLifecycle {
  static CallstackWithStatus unstarted() { return Unstarted{}; }
  static CallstackWithStatus dead() { return Dead{}; }
};
struct CountsLifecycle {
  static ThreadStatusCounts unstarted() { return {}; }
  static ThreadStatusCounts dead() { return {}; }
};

// When the slices of one point were taken, in microseconds since the job
// started.
struct PointTime {
  uint64_t first_us = 0;
  uint64_t last_us = 0;
  uint64_t center_us() const { return first_us + (last_us - first_us) / 2; }
};

template <typename Key, typename Item>
struct Timeline {
  std::vector<std::pair<Key, std::vector<Item>>> data;  // in key order of first appearance
  std::vector<PointTime> times;                         // one per point, shared by every key
  uint32_t period = 1;

  // When the last slice was taken: the end of the time axis.
  uint64_t duration_us() const { return times.empty() ? 0 : times.back().last_us; }

  // The stretch of time each point is drawn over: from halfway after the
  // previous point to halfway before the next, the first from 0 and the
  // last to the end; n + 1 boundaries for n points.
  std::vector<uint64_t> point_boundaries_us() const {
    std::vector<uint64_t> bounds;
    if (times.empty()) return bounds;
    bounds.push_back(0);
    for (size_t i = 1; i < times.size(); ++i) {
      uint64_t a = times[i - 1].center_us(), b = times[i].center_us();
      bounds.push_back(std::max(bounds.back(), a + (b - a) / 2));
    }
    bounds.push_back(std::max(bounds.back(), duration_us()));
    return bounds;
  }

  // The typical time one point stands for.
  uint64_t typical_point_us() const {
    if (times.size() < 2) return duration_us();
    return (times.back().center_us() - times.front().center_us()) / (times.size() - 1);
  }
};

template <typename Key, typename Item, typename Summarizer, typename Lifecycle>
class JobSamples {
 public:
  static constexpr uint32_t MAX_POINTS = 1000;

  JobSamples() : rng_(Pcg128::from_os()) {}

  // Adds the slice taken `at_us` microseconds into the job (never earlier
  // than the slice before).
  void add_time_slice(std::vector<std::pair<Key, Item>> slice, uint64_t at_us) {
    Samples* last = nullptr;
    for (auto& [key, item] : slice) {
      last = &samples_for(key);
      last->queued.push_back(std::move(item));
      last->in_slice = slice_count_;
    }
    for (auto& [key, samples] : samples_) {
      if (samples.in_slice != slice_count_) {
        samples.queued.push_back(Lifecycle::dead());
        last = &samples;
      }
    }
    if (slice_count_ % period_ == 0) queued_time_.first_us = at_us;
    queued_time_.last_us = std::max(at_us, queued_time_.first_us);
    if (last && last->queued.size() == period_) {
      for (auto& [key, samples] : samples_) {
        samples.summarized.push_back(Summarizer::summarize(std::move(samples.queued), rng_));
        samples.queued.clear();
      }
    }
    if ((slice_count_ + 1) % period_ == 0) times_.push_back(queued_time_);
    ++slice_count_;
    if (slice_count_ == MAX_POINTS * period_) {
      period_ *= 2;
      for (auto& [key, samples] : samples_) double_period(samples.summarized);
      double_period_times();
    }
  }

  // The timeline of every key, the partial point still queued included:
  // the last slice of a job is the state it ended in.
  Timeline<Key, Item> finish() && {
    Timeline<Key, Item> timeline;
    timeline.period = period_;
    const bool partial = slice_count_ % period_ != 0;
    for (auto& [key, samples] : samples_) {
      if (partial && !samples.queued.empty()) {
        samples.summarized.push_back(Summarizer::summarize(std::move(samples.queued), rng_));
      }
      timeline.data.emplace_back(key, std::move(samples.summarized));
    }
    if (partial) times_.push_back(queued_time_);
    timeline.times = std::move(times_);
    return timeline;
  }

  uint32_t period() const { return period_; }
  uint32_t slice_count() const { return slice_count_; }
  size_t key_count() const { return samples_.size(); }

 private:
  struct Samples {
    std::vector<Item> queued;
    std::vector<Item> summarized;
    // The last slice the key was in: a key missing from a slice is dead in it.
    uint32_t in_slice = std::numeric_limits<uint32_t>::max();
  };

  Samples& samples_for(const Key& key) {
    auto found = index_.find(key);
    if (found != index_.end()) return samples_[found->second].second;
    // A new key starts with placeholders, so its first sample falls in the
    // right place in time.
    Samples fresh;
    fresh.queued.assign(slice_count_ % period_, Lifecycle::unstarted());
    fresh.summarized.assign(slice_count_ / period_, Lifecycle::unstarted());
    index_.emplace(key, samples_.size());
    samples_.emplace_back(key, std::move(fresh));
    return samples_.back().second;
  }

  void double_period(std::vector<Item>& points) {
    size_t half = points.size() / 2;
    for (size_t j = 0; j < half; ++j) {
      std::vector<Item> pair;
      pair.reserve(2);
      pair.push_back(std::move(points[2 * j]));
      pair.push_back(std::move(points[2 * j + 1]));
      points[j] = Summarizer::summarize(std::move(pair), rng_);
    }
    points.resize(half);
  }

  void double_period_times() {
    size_t half = times_.size() / 2;
    for (size_t j = 0; j < half; ++j) times_[j] = PointTime{times_[2 * j].first_us, times_[2 * j + 1].last_us};
    times_.resize(half);
  }

  Pcg128 rng_;
  std::vector<std::pair<Key, Samples>> samples_;
  std::vector<PointTime> times_;
  PointTime queued_time_;
  std::unordered_map<Key, size_t, memtrack::KeyedHash<Key>> index_{0, memtrack::KeyedHash<Key>{0x9e3779b97f4a7c15ull}};
  uint32_t period_ = 1;
  uint32_t slice_count_ = 0;
};

using ThreadKey = std::pair<ProcessUid, GlobalThreadId>;
using NativeKey = std::pair<ProcessUid, memtrack::FunctionId>;

}  // namespace corvelant::performance
