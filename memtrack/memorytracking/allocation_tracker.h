#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "memtrack/callstack.h"
#include "memtrack/flamegraph/flamegraph.h"
#include "memtrack/interner.h"
#include "memtrack/rangemap.h"
#include "memtrack/util/hashing.h"
#include "memtrack/util/persistent_vector.h"

namespace memtrack {

// The operating-system id of the process that made an allocation. Only the
// address maps are per process; totals cover every process of the job.
using ProcessUid = uint32_t;

// One tracked allocation in eight bytes. Sizes below 2^31 are exact; larger
// ones are kept to the nearest MiB with the top bit set. All accounting uses
// the decompressed size, so a free removes exactly what the add added.
class Allocation {
 public:
  static constexpr uint32_t MIB_FLAG = 1u << 31;

  static Allocation of(CallstackId callstack_id, uint64_t size);
  CallstackId callstack_id() const { return callstack_id_; }
  uint32_t compressed_size() const { return compressed_size_; }
  uint64_t size() const {
    return (compressed_size_ & MIB_FLAG) ? static_cast<uint64_t>(compressed_size_ & ~MIB_FLAG) << 20
                                         : compressed_size_;
  }

 private:
  CallstackId callstack_id_ = 0;
  uint32_t compressed_size_ = 0;
};
static_assert(sizeof(Allocation) == 8);

enum class PeakOrCurrent { Peak, Current };

// The tracker's state that does not depend on the function registry.
class AllocationTrackerCore {
 public:
  explicit AllocationTrackerCore(std::string name) : name_(std::move(name)) {}

  CallstackId get_callstack_id(const Callstack& callstack);
  void add_allocation(ProcessUid process, uint64_t address, uint64_t size, CallstackId callstack_id);
  // The bytes removed; nullopt when the address was not tracked.
  std::optional<uint64_t> free_allocation(ProcessUid process, uint64_t address);
  void add_anon_mmap(ProcessUid process, uint64_t address, uint64_t size, CallstackId callstack_id);
  void free_anon_mmap(ProcessUid process, uint64_t address, uint64_t size);
  // A mapping a library reserves for a buffer pool it mostly never touches
  // (OpenBLAS maps over 100 MiB on a thread's first matrix product): kept
  // out of the totals, and only its largest extent is told.
  void add_reserved_mmap(ProcessUid process, uint64_t address, uint64_t size);
  uint64_t reserved_peak_bytes() const { return reserved_peak_bytes_; }
  // The exact count of the bytes `process` holds outside anonymous mappings
  // (which are counted exactly here), as the process last told it. A
  // process that tells it stands in the totals for that count (from the
  // lowest it has been, when that is below zero) plus its mappings; one
  // that never does, for its sampled bytes. The peak is the
  // moment the total is highest, so it does not ride on sampling noise.
  void set_held_bytes(ProcessUid process, int64_t held);
  // Everything `process` still holds is gone (the process has ended); the
  // peak is settled first.
  void release_process(ProcessUid process);
  // Records a new peak when the current total is strictly above it, and
  // reads the sampled breakdown at this moment when the total is within a
  // margin of the peak.
  void check_if_new_peak();
  static constexpr uint64_t PEAK_MOMENT_MARGIN = 1 << 20;
  // What one sample of a small allocation stands for, about: the sampling
  // interval. The samples' spread at the peak is reckoned in these.
  static constexpr uint64_t BYTES_PER_SAMPLE = 1 << 20;
  void reset(std::string name);
  // Throws std::logic_error naming the first broken invariant.
  void validate() const;

  // The job's total now and at its peak (exact where processes tell their
  // counts); the sampled breakdown at the peak (read at the latest moment
  // within a margin of it) adds up to sampled_bytes_at_peak().
  uint64_t get_current_allocated_bytes() const { return current_total_; }
  uint64_t get_peak_allocated_bytes() const { return peak_total_; }
  uint64_t sampled_bytes_at_peak() const { return peak_allocated_bytes_; }
  // What each process holds now, as counted in the total (processes
  // holding nothing left out).
  std::map<ProcessUid, uint64_t> current_bytes_by_process() const;
  // The sampled bytes of `process`.
  uint64_t current_bytes_of(ProcessUid process) const;
  // The most each process held at any moment of the job.
  const std::map<ProcessUid, uint64_t>& process_peaks() const { return process_peaks_; }
  // Anonymous mappings count whole when made; how much of them the program
  // touched is read in the process that holds them (mincore), once after
  // each new peak, since pages touched by the peak stay touched. The
  // mappings of `process`, with the call stack of each:
  template <typename F>
  void for_each_anon_mmap(ProcessUid process, F&& f) const {
    if (auto it = current_anon_mmaps_.find(process); it != current_anon_mmaps_.end()) it->second.for_each(f);
  }
  // Whether the peak moved since the last reading of the touched part.
  bool wants_touched_reading() const { return touched_reading_due_; }
  // By call stack: the bytes of the mappings read and how many of them are
  // touched.
  struct TouchedReading {
    std::map<CallstackId, uint64_t> read, touched;
  };
  void set_touched_reading(TouchedReading reading);
  // By call stack, the bytes of its mappings at the peak never touched (a
  // lower bound: what was not read counts as touched).
  std::map<CallstackId, uint64_t> untouched_at_peak() const;
  std::vector<std::pair<Callstack, uint64_t>> untouched_callstacks_at_peak() const;

  // What each process held at the job's peak: they add up to it.
  const std::vector<std::pair<ProcessUid, uint64_t>>& bytes_by_process_at_peak() const { return peak_by_process_; }
  const std::string& name() const { return name_; }
  size_t callstack_count() const { return interner_.size(); }
  uint64_t current_usage_of(CallstackId id) const { return current_memory_usage_.get(id); }

  // The call stacks that make up the bulk of the peak (or current) memory,
  // with their bytes. Reads the peak after a peak check.
  HashMap<Callstack, uint64_t> useful_callstacks(PeakOrCurrent which);

 private:
  // What `process` stands for in the total.
  uint64_t total_of(ProcessUid process) const;
  void note_peak_by_process();
  // Applies `change` to what `process` holds, keeping the total and its own
  // peak in step.
  template <typename Change>
  void change_process(ProcessUid process, Change&& change);
  void add_memory_usage(ProcessUid process, CallstackId id, uint64_t bytes, bool mapped);
  void remove_memory_usage(ProcessUid process, CallstackId id, uint64_t bytes, bool mapped);

  std::map<ProcessUid, HashMap<uint64_t, Allocation>> current_allocations_;
  std::map<ProcessUid, RangeMap<CallstackId>> current_anon_mmaps_;
  std::map<ProcessUid, RangeMap<bool>> reserved_mmaps_;
  uint64_t reserved_bytes_ = 0;
  uint64_t reserved_peak_bytes_ = 0;
  CallstackInterner interner_;
  PersistentVector<uint64_t> current_memory_usage_;
  PersistentVector<uint64_t> peak_memory_usage_;
  std::map<ProcessUid, uint64_t> process_bytes_;  // sampled
  std::map<ProcessUid, uint64_t> mapped_bytes_;   // exact
  struct HeldCount {
    int64_t now = 0;     // as told
    int64_t lowest = 0;  // the least told, or nothing
  };
  std::map<ProcessUid, HeldCount> held_bytes_;
  // The mapped part of each call stack's bytes, now and at the peak.
  std::map<CallstackId, uint64_t> mapped_usage_, mapped_usage_at_peak_;
  std::optional<TouchedReading> touched_reading_;
  bool touched_reading_due_ = false;
  std::map<ProcessUid, uint64_t> process_peaks_;
  // Refilled at each new peak; the vector keeps its room, so a job that
  // climbs by many small steps does not allocate at each.
  std::vector<std::pair<ProcessUid, uint64_t>> peak_by_process_;
  // Sampled totals, now and at the peak.
  uint64_t current_allocated_bytes_ = 0;
  uint64_t peak_allocated_bytes_ = 0;
  // The breakdown of the moment the total was highest, set aside when a
  // later moment's replaces it (while the peak's breakdown is that moment's,
  // `breakdown_is_highest_`), to go back to if the later one's samples fell.
  struct Breakdown {
    PersistentVector<uint64_t> usage;
    std::map<CallstackId, uint64_t> mapped;
    uint64_t sampled = 0;
  };
  Breakdown highest_;
  bool breakdown_is_highest_ = false;
  uint64_t sampled_at_highest() const { return breakdown_is_highest_ ? peak_allocated_bytes_ : highest_.sampled; }
  bool samples_fell_since_highest() const;
  // The totals the peak is chosen by.
  uint64_t current_total_ = 0;
  uint64_t peak_total_ = 0;
  bool peak_taken_ = false;  // a breakdown holding something was read
  std::string name_;
};

// The memory accountant of a job: live and peak bytes per call stack, for
// all processes of the job, plus the registry that names functions.
template <typename Functions>
class AllocationTracker : public AllocationTrackerCore {
 public:
  AllocationTracker(std::string name, Functions functions)
      : AllocationTrackerCore(std::move(name)), functions_(std::move(functions)) {}

  Functions& functions() { return functions_; }

  FlamegraphCallstacks combine_callstacks(PeakOrCurrent which, const CallstackCleaner& cleaner) {
    auto data = useful_callstacks(which);
    return FlamegraphCallstacks(std::move(data), functions_.to_reader(), cleaner);
  }

 private:
  Functions functions_;
};

}  // namespace memtrack
