#include "src/performance/procfs.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <span>
#include <string>

namespace corvelant::performance {

std::optional<uint64_t> clock_ns(clockid_t clock) {
  timespec now;
  if (::clock_gettime(clock, &now) != 0) return std::nullopt;
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

std::optional<uint64_t> thread_cpu_clock_ns(uint64_t tid) {
  // The clock id pthread_getcpuclockid makes of a thread id.
  constexpr unsigned PER_THREAD_SCHEDULER_CLOCK = 6;
  return clock_ns(static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | PER_THREAD_SCHEDULER_CLOCK));
}

std::optional<uint64_t> process_cpu_clock_ns() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID); }

std::optional<uint64_t> calling_thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }

// A runnable task's clock, read after its schedstat totals, runs past them
// only while it is on a CPU: the kernel adds a stretch on one to the totals
// as the stretch ends, or as the clock is read.
bool on_a_cpu_past(uint64_t tid, const SchedulerTotals& totals) {
  const std::optional<uint64_t> clock = thread_cpu_clock_ns(tid);
  return clock && *clock > totals.on_cpu_ns;
}

std::string_view read_small_at(int directory, const char* path, std::span<char> buffer) {
  int fd = ::openat(directory, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  return n > 0 ? std::string_view(buffer.data(), static_cast<size_t>(n)) : std::string_view();
}

std::string_view read_small(const std::string& path, std::span<char> buffer) {
  return read_small_at(AT_FDCWD, path.c_str(), buffer);
}

namespace {

// The system call a task of this process is in, as its syscall file says.
std::string_view syscall_of(uint64_t tid, std::span<char> buffer) {
  return read_small("/proc/self/task/" + std::to_string(tid) + "/syscall", buffer);
}

}  // namespace

std::optional<char> state_letter_of_stat(std::string_view stat) {
  size_t close = stat.rfind(')');
  // Searching from the end copes with names that hold parentheses: in "7 (a) b) S 1" the last ')'
  // is followed by a space and then S, hence the offset of 2.
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

std::optional<uint64_t> task_count_of_stat(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // The fields after the command name: the state is the 3rd, the tasks the 20th.
  size_t at = close + 1;
  for (int field = 3; field < 20; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string_view::npos) return std::nullopt;
  }
  uint64_t count = 0;
  const char* start = stat.data() + at + 1;
  auto [end, error] = std::from_chars(start, stat.data() + stat.size(), count);
  if (error != std::errc() || end == start) return std::nullopt;
  return count;
}

std::optional<SchedulerTotals> scheduler_totals_of(std::string_view schedstat) {
  SchedulerTotals totals;
  const char* end = schedstat.data() + schedstat.size();
  auto [after_cpu, cpu_error] = std::from_chars(schedstat.data(), end, totals.on_cpu_ns);
  if (cpu_error != std::errc() || after_cpu == end || *after_cpu != ' ') return std::nullopt;
  auto [after_queue, queue_error] = std::from_chars(after_cpu + 1, end, totals.run_queue_ns);
  if (queue_error != std::errc()) return std::nullopt;
  // Left at 0 where the kernel does not say.
  if (after_queue != end && *after_queue == ' ') std::from_chars(after_queue + 1, end, totals.slices);
  return totals;
}

std::optional<std::string_view> command_name_of_stat(std::string_view stat) {
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return stat.substr(open + 1, close - open - 1);
}

std::optional<uintptr_t> futex_address_of_syscall(std::string_view syscall) {
  constexpr std::string_view FUTEX = "202 0x";  // SYS_futex on x86-64, then its first argument
  if (!syscall.starts_with(FUTEX)) return std::nullopt;
  uintptr_t address = 0;
  const char* start = syscall.data() + FUTEX.size();
  auto [end, error] = std::from_chars(start, syscall.data() + syscall.size(), address, 16);
  if (error != std::errc() || end == start) return std::nullopt;
  return address;
}

std::optional<uintptr_t> futex_waited_on(uint64_t tid) {
  char buffer[256];
  return futex_address_of_syscall(syscall_of(tid, buffer));
}

bool in_a_waiting_system_call(std::string_view syscall) {
  // x86-64 numbers: read, poll, select, pause, nanosleep, accept, recvfrom,
  // recvmsg, wait4, rt_sigtimedwait, rt_sigsuspend, futex, clock_nanosleep,
  // epoll_wait, waitid, pselect6, ppoll, epoll_pwait, accept4, epoll_pwait2.
  constexpr int WAITS[] = {0, 7, 23, 34, 35, 43, 45, 47, 61, 128, 130, 202, 230, 232, 247, 270, 271, 281, 288, 441};
  int number = -1;
  auto [end, error] = std::from_chars(syscall.data(), syscall.data() + syscall.size(), number);
  if (error != std::errc() || end == syscall.data()) return false;
  return std::find(std::begin(WAITS), std::end(WAITS), number) != std::end(WAITS);
}

bool woken_from_a_wait(uint64_t tid) {
  char buffer[256];
  return in_a_waiting_system_call(syscall_of(tid, buffer));
}

bool left_the_cpu_since(uint64_t tid, const SchedulerTotals& then) {
  char buffer[128];
  auto now = scheduler_totals_of(read_small("/proc/self/task/" + std::to_string(tid) + "/schedstat", buffer));
  return !now || now->slices != then.slices || !on_a_cpu_past(tid, *now);
}

}  // namespace corvelant::performance
