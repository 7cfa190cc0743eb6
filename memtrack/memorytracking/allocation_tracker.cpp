/*
 * Keeps, per process, the blocks and mapped ranges in use with the call stack that made them, and
 * derives from them the current total, the peak and the usage per call stack at the peak. Events
 * end in add_memory_usage or remove_memory_usage, which move the counters together, with
 * change_process carrying the difference into the total. The peak is settled lazily: growth alone
 * does not record it, so check_if_new_peak has to run before anything lowers the total, and before
 * the peak is read. Reserved mappings are counted apart and never enter the total.
 */
#include "memtrack/memorytracking/allocation_tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace memtrack {

Allocation Allocation::of(CallstackId callstack_id, uint64_t size) {
  Allocation a;
  a.callstack_id_ = callstack_id;
  // Sizes below the flag are kept exactly, larger ones in MiB with the flag bit set. 3 GiB plus
  // 600 KiB is stored as 3073 MiB, since adding half a MiB before the shift rounds up. Close to
  // the top of 64 bits that addition would wrap, so there the size is just shifted.
  if (size < MIB_FLAG) {
    a.compressed_size_ = static_cast<uint32_t>(size);
  } else {
    // Nearest MiB; sizes beyond what 31 bits of MiB hold (2 PiB) saturate.
    uint64_t mib = size > std::numeric_limits<uint64_t>::max() - (1u << 19) ? size >> 20 : (size + (1u << 19)) >> 20;
    a.compressed_size_ = static_cast<uint32_t>(std::min<uint64_t>(mib, MIB_FLAG - 1)) | MIB_FLAG;
  }
  return a;
}

CallstackId AllocationTrackerCore::get_callstack_id(const Callstack& callstack) {
  // Ids are dense, so pushing one zero per new call stack keeps the id equal to its index in
  // current_memory_usage_.
  return interner_.get_or_insert_id(callstack, [this] { current_memory_usage_.push_back(0); });
}

// A process with a held count is measured by that count plus its mapped bytes; its recorded blocks
// then do not affect the total. With the count now at 50, its lowest at -30 and 20 bytes mapped,
// the total is 50 + 30 + 20 = 100. The difference cannot be negative, because set_held_bytes
// lowers `lowest` along with `now`.
uint64_t AllocationTrackerCore::total_of(ProcessUid process) const {
  if (auto held = held_bytes_.find(process); held != held_bytes_.end()) {
    auto mapped = mapped_bytes_.find(process);
    // Counted from the lowest the count has been: below its start, the
    // process freed memory it held before (a notebook cell dropping an
    // earlier cell's data), and what it holds for the job is what it
    // gained since.
    return static_cast<uint64_t>(held->second.now - held->second.lowest) +
           (mapped == mapped_bytes_.end() ? 0 : mapped->second);
  }
  return current_bytes_of(process);
}

// Measures the process before and after `change` and moves the overall total by the difference:
// with a total of 100, a process going from 30 to 50 makes it 120. Changes to anything total_of
// reads must happen inside `change`, or current_total_ drifts from the sum over processes that
// validate compares it with.
template <typename Change>
void AllocationTrackerCore::change_process(ProcessUid process, Change&& change) {
  const uint64_t before = total_of(process);
  change();
  const uint64_t after = total_of(process);
  current_total_ = current_total_ - before + after;
  if (after > before) {
    uint64_t& own_peak = process_peaks_[process];
    if (after > own_peak) own_peak = after;
  }
}

void AllocationTrackerCore::add_memory_usage(ProcessUid process, CallstackId id, uint64_t bytes, bool mapped) {
  change_process(process, [&] {
    current_allocated_bytes_ += bytes;
    // Mapped bytes are counted here as well as in mapped_bytes_, because total_of uses this sum
    // when there is no held count and the other when there is one.
    process_bytes_[process] += bytes;
    if (mapped) mapped_bytes_[process] += bytes;
  });
  current_memory_usage_.update(id, [bytes](uint64_t v) { return v + bytes; });
  if (mapped) mapped_usage_[id] += bytes;
}

void AllocationTrackerCore::remove_memory_usage(ProcessUid process, CallstackId id, uint64_t bytes, bool mapped) {
  change_process(process, [&] {
    current_allocated_bytes_ -= bytes;
    // Entries that reach zero are erased, so the map lists just the processes that still have
    // recorded bytes.
    if (auto it = process_bytes_.find(process); it != process_bytes_.end() && (it->second -= bytes) == 0) {
      process_bytes_.erase(it);
    }
    // `mapped` is tested before the subtraction, so freeing an ordinary block leaves the mapped
    // count alone.
    if (auto it = mapped_bytes_.find(process); mapped && it != mapped_bytes_.end() && (it->second -= bytes) == 0) {
      mapped_bytes_.erase(it);
    }
  });
  current_memory_usage_.update(id, [bytes](uint64_t v) { return v - bytes; });
  if (auto it = mapped_usage_.find(id); mapped && it != mapped_usage_.end() && (it->second -= bytes) == 0) {
    mapped_usage_.erase(it);
  }
}

void AllocationTrackerCore::set_held_bytes(ProcessUid process, int64_t held) {
  // The count may have gone down since the last event: the moment before
  // is settled first.
  check_if_new_peak();
  // The first count given for a process also switches total_of from its recorded bytes to the held
  // count, which can itself lower the total.
  change_process(process, [&] {
    HeldCount& count = held_bytes_[process];
    count.now = held;
    count.lowest = std::min(count.lowest, held);
  });
}

std::map<ProcessUid, uint64_t> AllocationTrackerCore::current_bytes_by_process() const {
  std::map<ProcessUid, uint64_t> out;
  for (const auto& [process, bytes] : process_bytes_) out[process] = total_of(process);
  // Adds processes that have a held count but no recorded bytes. Those in both maps just get the
  // same total written again.
  for (const auto& [process, held] : held_bytes_) {
    if (uint64_t total = total_of(process)) out[process] = total;
  }
  return out;
}

void AllocationTrackerCore::add_allocation(ProcessUid process, uint64_t address, uint64_t size,
                                           CallstackId callstack_id) {
  Allocation allocation = Allocation::of(callstack_id, size);
  auto& allocations = current_allocations_[process];
  auto [it, inserted] = allocations.try_emplace(address, allocation);
  if (!inserted) {
    // The address was released without our seeing it (the C library's
    // realloc moved or freed the block): the old record's bytes are gone.
    // This lowers the total, so the peak is settled first.
    check_if_new_peak();
    // The old record is subtracted before it is overwritten, since its call stack and size are
    // read from it.
    remove_memory_usage(process, it->second.callstack_id(), it->second.size(), false);
    it->second = allocation;
  }
  // Counts allocation.size(), which may be rounded, and not `size`: freeing subtracts the stored
  // figure, and the two must cancel exactly.
  add_memory_usage(process, callstack_id, allocation.size(), false);
}

// Returns the size as it was counted, or nullopt for an address with no record, in which case no
// counter changes.
std::optional<uint64_t> AllocationTrackerCore::free_allocation(ProcessUid process, uint64_t address) {
  check_if_new_peak();
  auto& allocations = current_allocations_[process];
  auto it = allocations.find(address);
  if (it == allocations.end()) return std::nullopt;
  Allocation allocation = it->second;
  allocations.erase(it);
  remove_memory_usage(process, allocation.callstack_id(), allocation.size(), false);
  return allocation.size();
}

void AllocationTrackerCore::add_anon_mmap(ProcessUid process, uint64_t address, uint64_t size,
                                          CallstackId callstack_id) {
  if (size == 0) return;
  // The ranges already change here, before the peak is settled below. That order works because
  // check_if_new_peak reads the counters, which still include the replaced bytes until the loop
  // subtracts them.
  auto replaced = current_anon_mmaps_[process].add(Range::of(address, size), callstack_id);
  // A mapping made over another replaces it: those bytes are gone first.
  if (!replaced.empty()) check_if_new_peak();
  for (const auto& [id, bytes] : replaced) remove_memory_usage(process, id, bytes, true);
  add_memory_usage(process, callstack_id, size, true);
}

void AllocationTrackerCore::free_anon_mmap(ProcessUid process, uint64_t address, uint64_t size) {
  check_if_new_peak();
  for (const auto& [id, bytes] : current_anon_mmaps_[process].remove(address, size)) {
    remove_memory_usage(process, id, bytes, true);
  }
  // The same unmapped range may cover reserved memory too, which has its own range map and
  // counter.
  if (auto it = reserved_mmaps_.find(process); it != reserved_mmaps_.end()) {
    for (const auto& [unused, bytes] : it->second.remove(address, size)) reserved_bytes_ -= bytes;
  }
}

void AllocationTrackerCore::add_reserved_mmap(ProcessUid process, uint64_t address, uint64_t size) {
  if (size == 0) return;
  // Whatever was mapped there before is gone.
  free_anon_mmap(process, address, size);
  reserved_mmaps_[process].add(Range::of(address, size), true);
  reserved_bytes_ += size;
  reserved_peak_bytes_ = std::max(reserved_peak_bytes_, reserved_bytes_);
}

void AllocationTrackerCore::release_process(ProcessUid process) {
  check_if_new_peak();
  if (auto it = current_allocations_.find(process); it != current_allocations_.end()) {
    for (const auto& [address, allocation] : it->second) {
      remove_memory_usage(process, allocation.callstack_id(), allocation.size(), false);
    }
    current_allocations_.erase(it);
  }
  if (auto it = current_anon_mmaps_.find(process); it != current_anon_mmaps_.end()) {
    // remove_memory_usage changes counters but not the range map, so it can be called while the
    // map is being walked.
    it->second.for_each(
        [this, process](Range range, CallstackId id) { remove_memory_usage(process, id, range.size(), true); });
    current_anon_mmaps_.erase(it);
  }
  if (auto it = reserved_mmaps_.find(process); it != reserved_mmaps_.end()) {
    reserved_bytes_ -= it->second.size();
    reserved_mmaps_.erase(it);
  }
  // The held count goes last, when no recorded bytes are left and the total falls to zero. Dropped
  // first, it would switch the process to its recorded bytes: with 10 held and 30 recorded, the
  // total would rise by 20 and could set a false process peak.
  change_process(process, [&] { held_bytes_.erase(process); });
}

uint64_t AllocationTrackerCore::current_bytes_of(ProcessUid process) const {
  auto it = process_bytes_.find(process);
  return it == process_bytes_.end() ? 0 : it->second;
}

void AllocationTrackerCore::note_peak_by_process() {
  peak_by_process_.clear();
  for (const auto& [process, bytes] : process_bytes_) peak_by_process_.emplace_back(process, total_of(process));
  for (const auto& [process, held] : held_bytes_) {
    // peak_by_process_ is a list, so a process in both maps must be skipped here or it would be
    // counted twice.
    if (process_bytes_.contains(process)) continue;
    if (uint64_t total = total_of(process)) peak_by_process_.emplace_back(process, total);
  }
}

// peak_total_ and its split by process follow the exact maximum, while the breakdown by call stack
// may come from a slightly later, lower moment. A call therefore ends in one of three ways: the
// breakdown stays as it is, goes back to the one from the highest moment, or is read anew from the
// current counters.
void AllocationTrackerCore::check_if_new_peak() {
  const bool highest = current_total_ > peak_total_;
  if (highest) {
    peak_total_ = current_total_;
    note_peak_by_process();
  }
  // The breakdown is read at the latest moment the total is within a margin
  // of its highest, not at whichever of many nearly equal moments is highest
  // by a few bytes: those few bytes can depend on which blocks were sampled
  // (a sampled block counts the bytes asked for, not a chunk's), and a
  // breakdown read there would lean with them.
  if (current_total_ + std::min(PEAK_MOMENT_MARGIN, peak_total_ / 50) < peak_total_ ||
      (current_total_ == 0 && peak_taken_)) {
    return;
  }
  if (highest) {
    breakdown_is_highest_ = true;
  } else if (samples_fell_since_highest()) {
    // Objects freed into memory their allocator keeps (pymalloc's arenas)
    // leave the total where it was, but are no line's any more: read at
    // such a moment, the breakdown would give them all to the allocator.
    // The highest moment's stands instead.
    if (!breakdown_is_highest_) {
      peak_memory_usage_ = highest_.usage;
      mapped_usage_at_peak_ = highest_.mapped;
      peak_allocated_bytes_ = highest_.sampled;
      breakdown_is_highest_ = true;
    }
    return;
  } else if (breakdown_is_highest_) {
    // The first later reading sets the highest moment's breakdown aside, so that the branch above
    // can bring it back. Further readings find the flag false and leave highest_ alone. The
    // moved-from map is cleared because it is compared again below.
    highest_ = {std::move(peak_memory_usage_), std::move(mapped_usage_at_peak_), peak_allocated_bytes_};
    mapped_usage_at_peak_.clear();
    breakdown_is_highest_ = false;
  }
  peak_taken_ = current_total_ > 0;
  peak_allocated_bytes_ = current_allocated_bytes_;
  peak_memory_usage_ = current_memory_usage_;
  // An earlier reading may have been taken before pages now touched were.
  if (mapped_usage_at_peak_ != mapped_usage_) mapped_usage_at_peak_ = mapped_usage_;
  touched_reading_due_ = !mapped_usage_.empty();
}

bool AllocationTrackerCore::samples_fell_since_highest() const {
  // Three times the samples' own spread: a fall beyond it is the
  // program's, not the sampling's.
  const uint64_t highest = sampled_at_highest();
  // A total of n samples varies by about the square root of n samples, which in bytes is
  // sqrt(highest * BYTES_PER_SAMPLE). At 100 samples' worth the spread is 10, so the fall must
  // exceed 30 samples' worth, or PEAK_MOMENT_MARGIN if that is larger.
  const uint64_t spread = static_cast<uint64_t>(std::sqrt(static_cast<double>(highest) * BYTES_PER_SAMPLE));
  return current_allocated_bytes_ + std::max(PEAK_MOMENT_MARGIN, 3 * spread) < highest;
}

void AllocationTrackerCore::set_touched_reading(TouchedReading reading) {
  touched_reading_ = std::move(reading);
  touched_reading_due_ = false;
}

std::map<CallstackId, uint64_t> AllocationTrackerCore::untouched_at_peak() const {
  std::map<CallstackId, uint64_t> out;
  // Without a reading the result is empty, which means unknown and not that all pages were
  // touched.
  if (!touched_reading_) return out;
  auto value_in = [](const std::map<CallstackId, uint64_t>& map, CallstackId id) {
    auto it = map.find(id);
    return it == map.end() ? uint64_t{0} : it->second;
  };
  for (const auto& [id, mapped] : mapped_usage_at_peak_) {
    const uint64_t read = value_in(touched_reading_->read, id);
    // Bytes mapped beyond what the reading covered are taken as touched. With 100 mapped at the
    // peak, 80 read and 50 of them touched, touched is 50 + 20 = 70 and 30 are reported. If the
    // peak has just 40 mapped, the minimum caps touched at 40 and nothing is reported.
    const uint64_t touched = std::min(mapped, value_in(touched_reading_->touched, id) + (mapped > read ? mapped - read : 0));
    if (touched < mapped) out[id] = mapped - touched;
  }
  return out;
}

std::vector<std::pair<Callstack, uint64_t>> AllocationTrackerCore::untouched_callstacks_at_peak() const {
  std::vector<std::pair<Callstack, uint64_t>> out;
  const auto untouched = untouched_at_peak();
  if (untouched.empty()) return out;
  auto reverse = interner_.get_reverse_map();
  for (const auto& [id, bytes] : untouched) {
    if (auto it = reverse.find(id); it != reverse.end()) out.emplace_back(*it->second, bytes);
  }
  return out;
}

void AllocationTrackerCore::reset(std::string name) {
  current_allocations_.clear();
  current_anon_mmaps_.clear();
  reserved_mmaps_.clear();
  reserved_bytes_ = 0;
  reserved_peak_bytes_ = 0;
  process_bytes_.clear();
  mapped_bytes_.clear();
  held_bytes_.clear();
  process_peaks_.clear();
  peak_by_process_.clear();
  mapped_usage_.clear();
  mapped_usage_at_peak_.clear();
  touched_reading_.reset();
  touched_reading_due_ = false;
  // The interner is not cleared, so ids given out earlier stay valid and each still needs its
  // slot, now at zero.
  PersistentVector<uint64_t> zeros;
  for (size_t i = 0; i < current_memory_usage_.size(); ++i) zeros.push_back(0);
  current_memory_usage_ = std::move(zeros);
  peak_memory_usage_ = PersistentVector<uint64_t>();
  current_allocated_bytes_ = 0;
  peak_allocated_bytes_ = 0;
  highest_ = Breakdown();
  breakdown_is_highest_ = false;
  current_total_ = 0;
  peak_total_ = 0;
  peak_taken_ = false;
  name_ = std::move(name);
  validate();
}

void AllocationTrackerCore::validate() const {
  // An addition can lift the total above a peak not yet settled, so outside reset this needs
  // check_if_new_peak first: with a peak of 100, adding 20 would throw.
  if (!(peak_total_ >= current_total_)) {
    throw std::logic_error("assertion failed: self.peak_total >= self.current_total");
  }
  uint64_t records = 0;
  for (const auto& [process, allocations] : current_allocations_) {
    for (const auto& [address, allocation] : allocations) records += allocation.size();
  }
  for (const auto& [process, ranges] : current_anon_mmaps_) records += ranges.size();
  if (records != current_allocated_bytes_) {
    throw std::logic_error(std::to_string(records) + " != " + std::to_string(current_allocated_bytes_));
  }
  uint64_t totals = 0;
  for (const auto& [process, bytes] : current_bytes_by_process()) totals += bytes;
  if (totals != current_total_) {
    throw std::logic_error("process totals " + std::to_string(totals) + " != " + std::to_string(current_total_));
  }
  // Compared with peak_total_, since both are written at the same moment. The breakdown is checked
  // against peak_allocated_bytes_ instead, which was read together with it.
  uint64_t at_peak = 0;
  for (const auto& [process, bytes] : peak_by_process_) at_peak += bytes;
  if (at_peak != peak_total_) {
    throw std::logic_error("process totals at the peak " + std::to_string(at_peak) + " != " + std::to_string(peak_total_));
  }
  uint64_t current_sum = 0, peak_sum = 0;
  current_memory_usage_.for_each([&](size_t, uint64_t v) { current_sum += v; });
  peak_memory_usage_.for_each([&](size_t, uint64_t v) { peak_sum += v; });
  if (current_sum != current_allocated_bytes_) {
    throw std::logic_error(
        "assertion failed: self.current_memory_usage.iter().sum::<usize>() ==\n    self.current_allocated_bytes");
  }
  if (peak_sum != peak_allocated_bytes_) {
    throw std::logic_error("assertion failed: self.peak_memory_usage.iter().sum::<usize>() == self.peak_allocated_bytes");
  }
}

HashMap<Callstack, uint64_t> AllocationTrackerCore::useful_callstacks(PeakOrCurrent which) {
  // Growth since the last event may not be in the peak yet. Settling it here is why this method
  // cannot be const.
  if (which == PeakOrCurrent::Peak) check_if_new_peak();
  const PersistentVector<uint64_t>& usage = which == PeakOrCurrent::Peak ? peak_memory_usage_ : current_memory_usage_;
  std::vector<std::pair<CallstackId, uint64_t>> pairs;
  pairs.reserve(usage.size());
  uint64_t total = 0;
  usage.for_each([&](size_t id, uint64_t bytes) {
    pairs.emplace_back(static_cast<CallstackId>(id), bytes);
    // The 99% cut is taken from the sum of these usages and not from current_total_, which may
    // rest on held counts.
    total += bytes;
  });
  auto kept = filter_to_useful_callstacks(std::move(pairs), total);
  auto reverse = interner_.get_reverse_map();
  // The hash map does not keep the largest-first order of `kept`; just the selection survives.
  auto out = random_hashmap<Callstack, uint64_t>();
  for (const auto& [id, bytes] : kept) {
    auto it = reverse.find(id);
    if (it != reverse.end()) out.emplace(*it->second, bytes);
  }
  return out;
}

}  // namespace memtrack
