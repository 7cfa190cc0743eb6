#include "src/performance/resident_memory.h"

#include "src/performance/page_sharing.h"
#include "src/performance/procfs.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>

namespace corvelant::performance {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds thread_cpu_time() {
  return std::chrono::nanoseconds(calling_thread_cpu_ns().value_or(0));
}

bool still_current(const ResidentReading& last_read, pid_t pid, Clock::time_point now, uint64_t sharing_changes) {
  if (last_read.pid != pid) return false;
  const uint64_t factor = sharing_changes == 0                          ? PSS_COST_FACTOR_NEVER_SHARED
                          : sharing_changes == last_read.sharing_changes ? PSS_COST_FACTOR
                                                                         : PSS_COST_FACTOR_AFTER_SHARING_CHANGED;
  return now < last_read.read_at + last_read.cost * factor;
}

uint64_t resident_set_bytes() {
  char buffer[128];
  std::string_view text = read_small("/proc/self/statm", std::span(buffer, sizeof buffer - 1));
  if (text.empty()) return 0;
  buffer[text.size()] = '\0';
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(buffer, "%llu %llu", &size, &resident) != 2) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<uint64_t> read_pss() {
  char buffer[4096];
  return pss_of_smaps_rollup(read_small("/proc/self/smaps_rollup", buffer));
}

}  // namespace

std::optional<uint64_t> pss_of_smaps_rollup(std::string_view text) {
  const std::string_view key = "\nPss:";
  size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  while (at < text.size() && text[at] == ' ') ++at;
  uint64_t kib = 0;
  auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), kib);
  if (error != std::errc() || end == text.data() + at) return std::nullopt;
  return kib * 1024;
}

uint64_t proportional_resident_bytes(ResidentReading& last_read) {
  const uint64_t rss = resident_set_bytes();
  const pid_t pid = ::getpid();
  const Clock::time_point now = Clock::now();
  // Taken before the reading: a change while it runs makes it out of date.
  const uint64_t sharing_changes = page_sharing_changes();
  if (still_current(last_read, pid, now, sharing_changes)) {
    // What was added or dropped since is this process's alone, as far as
    // anyone can tell without reading again.
    const int64_t moved = static_cast<int64_t>(rss) - static_cast<int64_t>(last_read.rss);
    const int64_t estimate = static_cast<int64_t>(last_read.pss) + moved;
    // Nothing left of a live process says the last reading was off (memory
    // freed between its two halves): read again instead.
    if (estimate > 0) return static_cast<uint64_t>(estimate);
  }
  const std::chrono::nanoseconds cpu_before = thread_cpu_time();
  std::optional<uint64_t> pss = read_pss();
  const std::chrono::nanoseconds cost = thread_cpu_time() - cpu_before;
  // Without smaps_rollup (kernels before 4.14), the resident set it is.
  if (!pss) return rss;
  // The resident set closest to the reading, for the estimates until the next.
  last_read = ResidentReading{pid, *pss, resident_set_bytes(), Clock::now(), cost, sharing_changes};
  return *pss;
}

}  // namespace corvelant::performance
