#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/util/thread_id.h"

namespace corvelant::performance {

// A task's scheduling totals since it started, from its schedstat file:
// time on a CPU and time runnable on a run queue, in nanoseconds.
struct SchedulerTotals {
  uint64_t on_cpu_ns = 0;
  uint64_t run_queue_ns = 0;
  uint64_t slices = 0;  // times it was put on a CPU
};

// A small /proc file's text into `buffer` (one read); empty when it cannot
// be read. The second form opens `path` under the directory `directory`.
std::string_view read_small(const std::string& path, std::span<char> buffer);
std::string_view read_small_at(int directory, const char* path, std::span<char> buffer);

// A clock's time in nanoseconds; nullopt when it cannot be read.
std::optional<uint64_t> clock_ns(clockid_t clock);
// A task of this process's CPU time, read through the kernel's per-thread
// CPU clock: one system call, no file. nullopt once the task is gone.
std::optional<uint64_t> thread_cpu_clock_ns(uint64_t tid);
// The whole process's CPU time: its tasks' clocks and those of the tasks
// that ended, summed by the kernel to the nanosecond.
std::optional<uint64_t> process_cpu_clock_ns();
// Whether a runnable task, whose schedstat totals read `totals`, is on a
// CPU now rather than queued for one.
bool on_a_cpu_past(uint64_t tid, const SchedulerTotals& totals);

// The address a task of this process sleeps on in a futex wait, from its
// syscall file; nullopt when it is in no futex wait (or running).
std::optional<uintptr_t> futex_waited_on(uint64_t tid);
// The same, from a syscall file's text ("202 0xADDRESS ..." on x86-64).
std::optional<uintptr_t> futex_address_of_syscall(std::string_view syscall);

// Whether a task of this process, queued for a CPU, is still inside a
// system call that waits (a futex, a sleep, select, poll, epoll, a read
// of a pipe or socket...): woken from the wait, it has not run since, and
// is not where it works. One put off a CPU in its work is not in one.
bool woken_from_a_wait(uint64_t tid);
// Whether a task of this process that was on a CPU when its schedstat
// totals read `then` has been off it since: it is not on one now, or was
// put on one again. (Gone counts as off.)
bool left_the_cpu_since(uint64_t tid, const SchedulerTotals& then);
// The calling thread's CPU time so far, in nanoseconds.
std::optional<uint64_t> calling_thread_cpu_ns();
// The same, from a syscall file's text ("NUMBER ARGUMENTS...", "-1 ..."
// outside one, "running").
bool in_a_waiting_system_call(std::string_view syscall);

// The state letter of a stat file's text: the field after the command
// name, which is in parentheses and may itself contain ") ".
std::optional<char> state_letter_of_stat(std::string_view stat);
// The number of tasks of a process's stat file's text (its 20th field).
std::optional<uint64_t> task_count_of_stat(std::string_view stat);
// The totals of a schedstat file's text ("ON_CPU_NS RUN_QUEUE_NS SLICES").
std::optional<SchedulerTotals> scheduler_totals_of(std::string_view schedstat);
// The command name of a stat file's text (between the first '(' and the last ')').
std::optional<std::string_view> command_name_of_stat(std::string_view stat);

}  // namespace corvelant::performance
