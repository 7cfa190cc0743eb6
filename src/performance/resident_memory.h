#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// A process's resident memory as the system shares it out: the proportional
// set size, in which a page shared by N processes (a forked worker's pages
// inherited from its parent, a shared library's code) counts 1/N in each,
// so the sum over a job's processes is the RAM the job really takes.
//
// The kernel walks the page tables to tell it (some 10 ms of CPU per GiB
// resident), so it is read again only once the last read's CPU time has been
// paid for with 200 times as much time, 0.5 % of a core at most; in between it
// follows the resident set size (cheap, from statm) by how much that moved.
// A fork or a forked process's end in the job shares pages out anew, which
// the resident set does not show: then the reading is taken again sooner,
// after 50 times its cost. In a job that never forked, no page of the
// process is shared within it, and what the resident set misses is the
// split of library code with unrelated processes: read after 1000 times
// its cost.
namespace corvelant::performance {

inline constexpr uint64_t PSS_COST_FACTOR = 200;
inline constexpr uint64_t PSS_COST_FACTOR_AFTER_SHARING_CHANGED = 50;
inline constexpr uint64_t PSS_COST_FACTOR_NEVER_SHARED = 1000;

// The last read of the proportional set size, kept by whoever samples this
// process (and guarded as that sampler's own state: a process forked while
// another thread held a lock of this would never sample itself again).
struct ResidentReading {
  pid_t pid = 0;  // a forked child starts over
  uint64_t pss = 0;
  uint64_t rss = 0;
  std::chrono::steady_clock::time_point read_at{};
  // The CPU time the reading took: under load its wall time says more
  // about the other programs than about what it costs.
  std::chrono::nanoseconds cost{};
  uint64_t sharing_changes = 0;  // page_sharing_changes() when read
};

// This process's proportional set size now, in bytes (0 when /proc says
// nothing).
uint64_t proportional_resident_bytes(ResidentReading& last_read);

// The "Pss:" figure of an smaps_rollup text, in bytes.
std::optional<uint64_t> pss_of_smaps_rollup(std::string_view text);

}  // namespace corvelant::performance
