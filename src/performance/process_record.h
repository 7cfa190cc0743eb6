#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "src/performance/procfs.h"
#include "src/util/thread_id.h"

namespace corvelant::performance {

// The kernel's view of this process: its own state letter and each task's,
// from /proc/PID/stat and /proc/PID/task/TID/stat.
struct ProcessRecord {
  int pid = 0;
  char state = '?';
  std::map<GlobalThreadId, char> tasks;  // every task's state, the main thread's included
  // The kernel's names (comm), main thread included, made fit to show.
  std::map<GlobalThreadId, std::string> task_names;
  std::map<GlobalThreadId, SchedulerTotals> task_times;  // absent where the kernel keeps none
  // Each task's CPU clock when it was read, to the nanosecond, the stretch
  // it is running now included: one that stands still has not run since.
  std::map<GlobalThreadId, uint64_t> task_clocks;
  // For how many reads in a row each task has stood still (0: it ran).
  std::map<GlobalThreadId, uint32_t> reads_still;
  // Whether the task has run no instruction since the record read before.
  bool idle(GlobalThreadId tid) const {
    auto still = reads_still.find(tid);
    return still != reads_still.end() && still->second > 0;
  }
  // The runnable tasks that were on a CPU as they were read, not queued for
  // one: their CPU clock ran on past the total their schedstat file showed,
  // which the kernel brings up to date only when the clock is read.
  std::set<GlobalThreadId> on_cpu;
  // The process's CPU time outside the tasks still watched (those that ran
  // in the last few reads), at least, when this record was read: the
  // settled ones', the ended ones' and any task not listed. The next read
  // compares its own figure with it.
  std::optional<int64_t> unwatched_cpu_ns;
  // How much CPU time the idle tasks may have had, unseen, over the reads
  // since all of them were last looked at, and how many reads that was.
  uint64_t unseen_cpu_ns = 0;
  uint32_t watched_reads = 0;
};

// Reads this process's record; nullopt when /proc has none for it.
//
// Given the record read before, a task whose CPU clock has not moved since
// then and that was not runnable then is idle: it keeps its state, name and
// totals without its files being opened, since none of them can have
// changed without it running. (One woken in between that still waits for
// its first CPU reads as still asleep; the wait is counted once it ends.)
//
// When no task may have started or ended since (`tasks_may_have_changed`
// false), the settled tasks (idle for the last 4 reads, about 0.2 s) are
// not even listed: the process's CPU clock, less the clocks of the others,
// says whether any of them ran. A thread that has just run is thus still
// watched by its own clock as it goes into its wait. A read takes the
// settled ones as idle still when that leaves at most 200 us unexplained,
// and reads them all again once 2 ms has gone unexplained over such reads,
// or after 20 of them (about 1 s). So a thread that waits costs nothing per
// sample, and one woken for a moment is seen within 1 s.
std::optional<ProcessRecord> read_own_process_record(std::optional<ProcessRecord> previous,
                                                     bool tasks_may_have_changed);

}  // namespace corvelant::performance
