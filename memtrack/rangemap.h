#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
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

// Anonymous mappings of one process: disjoint ranges, each with a value,
// ordered by address. Adding a range that overlaps others replaces the
// overlapped parts (a mapping made over an old one replaces it), and
// removing cuts every range it touches; both take O(log n) plus the ranges
// touched.
template <typename V>
class RangeMap {
 public:
  // Adds [range.start, range.end) with `value`; returns (value, bytes) of
  // what it replaced, in address order.
  std::vector<std::pair<V, uintptr_t>> add(Range range, V value) {
    auto replaced = remove(range.start, range.size());
    if (range.size() != 0) {
      entries_.emplace(range.start, Entry{range.end, std::move(value)});
      total_ += range.size();
    }
    return replaced;
  }

  // Removes [start, start + size) from every range, returning (value, bytes
  // removed) per touched range in address order.
  std::vector<std::pair<V, uintptr_t>> remove(uintptr_t start, uintptr_t size) {
    std::vector<std::pair<V, uintptr_t>> removed;
    if (size == 0) return removed;
    const uintptr_t a = start, b = start + size < start ? UINTPTR_MAX : start + size;
    // The first range that may overlap: the one starting at or before `a`.
    auto it = entries_.upper_bound(a);
    if (it != entries_.begin()) --it;
    while (it != entries_.end() && it->first < b) {
      const uintptr_t s = it->first, e = it->second.end;
      if (e <= a) {
        ++it;
        continue;
      }
      V value = it->second.value;
      it = entries_.erase(it);
      if (s < a) entries_.emplace_hint(it, s, Entry{a, value});  // the head stays
      if (b < e) it = entries_.emplace_hint(it, b, Entry{e, value});  // the tail stays
      const uintptr_t cut = std::min(e, b) - std::max(s, a);
      total_ -= cut;
      removed.emplace_back(std::move(value), cut);
    }
    return removed;
  }

  uintptr_t size() const { return total_; }
  bool empty() const { return entries_.empty(); }

  // Every range with its value, in address order.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [start, entry] : entries_) f(Range{start, entry.end}, entry.value);
  }

 private:
  struct Entry {
    uintptr_t end;
    V value;
  };
  std::map<uintptr_t, Entry> entries_;
  uintptr_t total_ = 0;
};

}  // namespace memtrack
