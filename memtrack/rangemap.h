#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace memtrack {

// A half-open address range [start, end).
struct Range {
  uintptr_t start = 0;
  uintptr_t end = 0;

  static Range of(uintptr_t start, uintptr_t size) { return {start, start + size}; }
  uintptr_t size() const { return end - start; }
  Range intersection(const Range& other) const {
    uintptr_t s = std::max(start, other.start);
    uintptr_t e = std::min(end, other.end);
    return s < e ? Range{s, e} : Range{s, s};
  }
};

// Anonymous mappings of one process in the order they were added. Ranges
// are never merged nor checked for overlap; unmapping cuts every entry it
// touches independently.
template <typename V>
class RangeMap {
 public:
  void add(Range range, V value) { entries_.emplace_back(range, std::move(value)); }

  // Removes [start, start + size) from every entry, returning (value, bytes
  // removed) per touched entry in entry order.
  std::vector<std::pair<V, uintptr_t>> remove(uintptr_t start, uintptr_t size) {
    std::vector<std::pair<V, uintptr_t>> removed;
    if (size == 0) return removed;
    const uintptr_t a = start, b = start + size;
    std::vector<std::pair<Range, V>> kept;
    kept.reserve(entries_.size() + 1);
    for (auto& [range, value] : entries_) {
      const uintptr_t s = range.start, e = range.end;
      if (!(std::max(a, s) < std::min(e, b))) {
        kept.emplace_back(range, value);
      } else if (s < a && b < e) {  // a hole in the middle
        kept.emplace_back(Range{s, a}, value);
        kept.emplace_back(Range{b, e}, value);
        removed.emplace_back(value, size);
      } else if (s < a) {  // tail cut off
        kept.emplace_back(Range{s, a}, value);
        removed.emplace_back(value, e - a);
      } else if (b < e) {  // head cut off
        kept.emplace_back(Range{b, e}, value);
        removed.emplace_back(value, b - s);
      } else {  // covered
        removed.emplace_back(value, e - s);
      }
    }
    entries_.swap(kept);
    return removed;
  }

  uintptr_t size() const {
    uintptr_t total = 0;
    for (const auto& [range, value] : entries_) total += range.size();
    return total;
  }
  const std::vector<std::pair<Range, V>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<Range, V>> entries_;
};

}  // namespace memtrack
