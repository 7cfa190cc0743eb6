#include "src/performance/process_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "src/performance/thread_names.h"
#include "src/util/unique_fd.h"

namespace corvelant::performance {

namespace {

// The most CPU time one read may leave unexplained and still take the idle
// tasks as idle, and the most all such reads together may. However little
// they leave, every task is read again after so many of them: a thread
// that moves from one long wait to another with next to no CPU is shown at
// the new one within a second (and a kernel whose process clock lagged its
// tasks' would otherwise hide wakes for good).
constexpr uint64_t UNSEEN_PER_READ_NS = 200'000;
constexpr uint64_t UNSEEN_IN_ALL_NS = 2'000'000;
constexpr uint32_t WATCHED_READS_IN_A_ROW = 20;
// A task idle for so many reads in a row has settled into its wait: it is
// left to the process clock until it runs again.
constexpr uint32_t SETTLED_AFTER_READS = 4;

bool watched(const ProcessRecord& record, GlobalThreadId tid) {
  auto still = record.reads_still.find(tid);
  return record.tasks.count(tid) && (still == record.reads_still.end() || still->second < SETTLED_AFTER_READS);
}

uint32_t reads_still_before(const ProcessRecord* previous, GlobalThreadId tid) {
  if (!previous) return 0;
  auto still = previous->reads_still.find(tid);
  return still != previous->reads_still.end() ? still->second : 0;
}

uint64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC).value_or(0); }

// Tasks' CPU clocks, read one after another, then the process's.
//
// Reading a task's clock brings the kernel's total for it up to date; the
// process's clock adds up those totals (and the ended tasks'), but not the
// time a task on another CPU has run since its total was last brought up to
// date. Read after the tasks', it counts each of them as of its own reading
// or a little later, never earlier: the process's clock less the tasks'
// is the others' time, plus at most what the tasks read ran in the window.
struct ClockWindow {
  struct Reading {
    uint64_t clock_ns;
    uint64_t wall_ns;  // when it was read
  };
  std::map<GlobalThreadId, Reading> clocks;  // the tasks still there
  uint64_t process_ns = 0;
  uint64_t process_wall_ns = 0;

  std::optional<uint64_t> clock_of(GlobalThreadId tid) const {
    auto found = clocks.find(tid);
    return found != clocks.end() ? std::optional(found->second.clock_ns) : std::nullopt;
  }
  // The CPU time of the tasks other than those `read` picks, as the
  // process's clock has it: at most; or, `at_least`, less what each task
  // picked may have run between its own reading and the process's, at least.
  template <typename Read>
  int64_t others_ns(Read read, bool at_least) const {
    uint64_t tasks = 0, slack = 0;
    for (const auto& [tid, reading] : clocks) {
      if (!read(tid)) continue;
      tasks += reading.clock_ns;
      slack += process_wall_ns - reading.wall_ns;
    }
    return static_cast<int64_t>(process_ns - tasks) - (at_least ? static_cast<int64_t>(slack) : 0);
  }
};

// The calling thread's own clock is read last: it runs all through the
// window, and the process's clock brings its total up to date as it reads.
std::optional<ClockWindow> read_clock_window(const std::vector<GlobalThreadId>& tasks) {
  ClockWindow window;
  const GlobalThreadId self = current_thread_id();
  auto read = [&](GlobalThreadId tid) {
    const uint64_t wall = monotonic_ns();
    if (auto clock = thread_cpu_clock_ns(tid.value)) window.clocks.emplace(tid, ClockWindow::Reading{*clock, wall});
  };
  bool self_listed = false;
  for (GlobalThreadId tid : tasks) {
    if (tid == self) {
      self_listed = true;
    } else {
      read(tid);
    }
  }
  if (self_listed) read(self);
  const std::optional<uint64_t> process = process_cpu_clock_ns();
  if (!process) return std::nullopt;
  window.process_ns = *process;
  window.process_wall_ns = monotonic_ns();
  return window;
}

// The process's CPU time outside the tasks `record` still watches, at
// least, as of the window.
int64_t unwatched_cpu_ns(const ProcessRecord& record, const ClockWindow& window) {
  return window.others_ns([&](GlobalThreadId tid) { return watched(record, tid); }, true);
}

struct TaskReading {
  char state;
  std::string name;
  std::optional<SchedulerTotals> totals;
  bool on_cpu = false;
};

// A task's stat and schedstat files, under the process's task directory.
std::optional<TaskReading> read_task(int task_directory, GlobalThreadId tid, std::optional<uint64_t> clock) {
  char stat_buffer[1024];
  std::string path = std::to_string(tid.value) + "/stat";
  const std::string_view stat = read_small_at(task_directory, path.c_str(), stat_buffer);
  const std::optional<char> state = state_letter_of_stat(stat);
  if (!state) return std::nullopt;
  TaskReading reading{*state, bounded_thread_name(command_name_of_stat(stat).value_or("")), std::nullopt};
  path = std::to_string(tid.value) + "/schedstat";
  char buffer[128];
  reading.totals = scheduler_totals_of(read_small_at(task_directory, path.c_str(), buffer));
  reading.on_cpu = reading.totals && *state == 'R' && clock && on_a_cpu_past(tid.value, *reading.totals);
  return reading;
}

void note_task(ProcessRecord& record, GlobalThreadId tid, TaskReading reading, std::optional<uint64_t> clock) {
  record.tasks[tid] = reading.state;
  record.task_names[tid] = std::move(reading.name);
  if (reading.totals) {
    record.task_times[tid] = *reading.totals;
  } else {
    record.task_times.erase(tid);
  }
  if (reading.on_cpu) record.on_cpu.insert(tid);
  if (clock) {
    record.task_clocks[tid] = *clock;
  } else {
    record.task_clocks.erase(tid);
  }
}

// Whether a task read now, at `clock`, has run no instruction since
// `previous` was read.
bool stood_still(const ProcessRecord& previous, GlobalThreadId tid, std::optional<uint64_t> clock) {
  if (!clock) return false;
  auto clock_before = previous.task_clocks.find(tid);
  auto letter = previous.tasks.find(tid);
  return clock_before != previous.task_clocks.end() && clock_before->second == *clock &&
         letter != previous.tasks.end() && letter->second != 'R' && previous.task_times.count(tid) &&
         previous.task_names.count(tid);
}

// The process's task directory, for its tasks' files to be opened under it.
UniqueFd task_directory(int pid) {
  return UniqueFd(::open(("/proc/" + std::to_string(pid) + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The process's own stat file into `buffer`.
std::string_view own_stat(int pid, std::span<char> buffer) {
  return read_small("/proc/" + std::to_string(pid) + "/stat", buffer);
}

// The tasks the task directory lists (read through a copy of its
// descriptor, which the listing takes over).
std::vector<GlobalThreadId> listed_tasks(const UniqueFd& directory) {
  std::vector<GlobalThreadId> tasks;
  const int copy = directory ? ::dup(directory.get()) : -1;
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!dir) {
    if (copy >= 0) ::close(copy);
    return tasks;
  }
  while (dirent* entry = ::readdir(dir)) {
    uint64_t tid;
    std::string_view name(entry->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (ec == std::errc() && end == name.data() + name.size()) tasks.push_back(GlobalThreadId{tid});
  }
  ::closedir(dir);
  return tasks;
}

// `previous` with only the tasks it watches read again, when the process's
// clock says the others have not run; nullopt when it does not say so, when
// the process's task count changed, or when a task watched has gone.
std::optional<ProcessRecord> read_watched_tasks(ProcessRecord& previous) {
  if (!previous.unwatched_cpu_ns || previous.pid != ::getpid() ||
      previous.watched_reads >= WATCHED_READS_IN_A_ROW) {
    return std::nullopt;
  }
  std::vector<GlobalThreadId> looked_at;
  for (const auto& [tid, letter] : previous.tasks) {
    if (watched(previous, tid)) looked_at.push_back(tid);
  }
  // A task that started or ended unseen by the registry (one the program's
  // code did not start through pthread_create) changes the count.
  char stat_buffer[1024];
  const std::string_view stat = own_stat(previous.pid, stat_buffer);
  const std::optional<char> own_state = state_letter_of_stat(stat);
  if (!own_state || task_count_of_stat(stat) != previous.tasks.size()) return std::nullopt;
  const std::optional<ClockWindow> window = read_clock_window(looked_at);
  if (!window || window->clocks.size() != looked_at.size()) return std::nullopt;
  // The others' time now, at most, less theirs at the read before, at
  // least: what they may have run since.
  const int64_t unseen = window->others_ns([](GlobalThreadId) { return true; }, false) - *previous.unwatched_cpu_ns;
  const uint64_t unseen_ns = unseen > 0 ? static_cast<uint64_t>(unseen) : 0;
  if (unseen_ns > UNSEEN_PER_READ_NS || previous.unseen_cpu_ns + unseen_ns > UNSEEN_IN_ALL_NS) return std::nullopt;

  const UniqueFd directory = task_directory(previous.pid);
  if (!directory) return std::nullopt;
  std::vector<std::pair<GlobalThreadId, TaskReading>> read;
  std::vector<GlobalThreadId> still;
  for (const auto& [tid, clock_reading] : window->clocks) {
    const uint64_t clock = clock_reading.clock_ns;
    if (stood_still(previous, tid, clock)) {
      still.push_back(tid);
    } else if (auto reading = read_task(directory.get(), tid, clock)) {
      read.emplace_back(tid, std::move(*reading));
    } else {
      return std::nullopt;
    }
  }
  ProcessRecord record = std::move(previous);
  record.state = *own_state;
  record.on_cpu.clear();
  for (GlobalThreadId tid : still) ++record.reads_still[tid];
  for (auto& [tid, reading] : read) {
    note_task(record, tid, std::move(reading), window->clock_of(tid));
    record.reads_still[tid] = 0;
  }
  record.unwatched_cpu_ns = unwatched_cpu_ns(record, *window);
  record.unseen_cpu_ns += unseen_ns;
  ++record.watched_reads;
  return record;
}

// Every task listed and read; the idle ones keep what `previous` had.
std::optional<ProcessRecord> read_all_tasks(int pid, const ProcessRecord* previous) {
  char stat_buffer[1024];
  const std::string_view stat = own_stat(pid, stat_buffer);
  const std::optional<char> own_state = state_letter_of_stat(stat);
  if (!own_state) return std::nullopt;
  ProcessRecord record;
  record.pid = pid;
  record.state = *own_state;
  record.task_names[GlobalThreadId{static_cast<uint64_t>(pid)}] =
      bounded_thread_name(command_name_of_stat(stat).value_or(""));

  const UniqueFd directory = task_directory(pid);
  std::vector<GlobalThreadId> tasks = listed_tasks(directory);
  // Those watched at the read before last: their clocks, read nearest the
  // process's, leave the least slack to the next read's comparison. (One of
  // the others that wakes and sleeps again between its own reading and the
  // process's goes unseen; its time is well under what a read may leave.)
  if (previous) {
    std::stable_partition(tasks.begin(), tasks.end(),
                          [&](GlobalThreadId tid) { return !watched(*previous, tid); });
  }
  const std::optional<ClockWindow> window = read_clock_window(tasks);
  for (GlobalThreadId tid : tasks) {
    const std::optional<uint64_t> clock = window ? window->clock_of(tid) : std::nullopt;
    // A task that ended since the directory was listed is simply absent.
    if (previous && stood_still(*previous, tid, clock)) {
      record.tasks[tid] = previous->tasks.at(tid);
      record.task_names[tid] = previous->task_names.at(tid);
      record.task_times[tid] = previous->task_times.at(tid);
      record.task_clocks[tid] = *clock;
      record.reads_still[tid] = reads_still_before(previous, tid) + 1;
    } else if (auto reading = directory ? read_task(directory.get(), tid, clock) : std::nullopt) {
      note_task(record, tid, std::move(*reading), clock);
      record.reads_still[tid] = 0;
    }
  }
  if (window) record.unwatched_cpu_ns = unwatched_cpu_ns(record, *window);
  return record;
}

}  // namespace

std::optional<ProcessRecord> read_own_process_record(std::optional<ProcessRecord> previous,
                                                     bool tasks_may_have_changed) {
  if (previous && !tasks_may_have_changed) {
    if (auto record = read_watched_tasks(*previous)) return record;
  }
  return read_all_tasks(::getpid(), previous ? &*previous : nullptr);
}

}  // namespace corvelant::performance
