/*
 * Reads process and task state from /proc into one record. Each file is read into a stack buffer,
 * and the parsers take views of that text, so whatever outlives the buffer is copied out. A
 * process or task can vanish between any two steps, so a failed read yields an empty result and
 * not an error. Only a missing stat file of the process itself discards the whole record.
 */
#include "src/performance/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <span>
#include <string>

namespace corvelant::performance {

// The view points into the caller's buffer and is valid only as long as that is. Text longer than
// the buffer is cut off.
std::string_view read_small(const std::string& path, std::span<char> buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  return n > 0 ? std::string_view(buffer.data(), static_cast<size_t>(n)) : std::string_view();
}

namespace {

struct Stat {
  char state;
  std::string name;
};

std::optional<Stat> read_stat(const std::string& path) {
  char buffer[1024];
  std::string_view text = read_small(path, buffer);
  if (text.empty()) return std::nullopt;
  auto state = state_letter_of_stat(text);
  if (!state) return std::nullopt;
  // The name is copied because the buffer dies with this function.
  return Stat{*state, std::string(command_name_of_stat(text).value_or(""))};
}

}  // namespace

std::optional<char> state_letter_of_stat(std::string_view stat) {
  size_t close = stat.rfind(')');
  // Searching from the end copes with names that hold parentheses: in "7 (a) b) S 1" the last ')'
  // is followed by a space and then S, hence the offset of 2.
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

std::optional<SchedulerTotals> scheduler_totals_of(std::string_view schedstat) {
  SchedulerTotals totals;
  const char* end = schedstat.data() + schedstat.size();
  auto [after_cpu, cpu_error] = std::from_chars(schedstat.data(), end, totals.on_cpu_ns);
  // A space must follow the first number, while the second may end the text. "500 20 3" gives 500
  // and 20, and the third field is not looked at.
  if (cpu_error != std::errc() || after_cpu == end || *after_cpu != ' ') return std::nullopt;
  auto [after_queue, queue_error] = std::from_chars(after_cpu + 1, end, totals.run_queue_ns);
  if (queue_error != std::errc()) return std::nullopt;
  return totals;
}

std::optional<std::string_view> command_name_of_stat(std::string_view stat) {
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return stat.substr(open + 1, close - open - 1);
}

std::optional<ProcessRecord> read_process_record(int pid) {
  std::string base = "/proc/" + std::to_string(pid);
  auto own = read_stat(base + "/stat");
  if (!own) return std::nullopt;
  ProcessRecord record;
  record.state = own->state;
  // Stored before the task directory is read, so the process has a name even when that directory
  // cannot be opened.
  record.task_names[GlobalThreadId{static_cast<uint64_t>(pid)}] = own->name;
  std::string task_dir = base + "/task";
  if (DIR* dir = ::opendir(task_dir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      uint64_t tid;
      std::string_view name(entry->d_name);
      auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
      // The whole name must be a number, which drops "." and "..".
      if (ec != std::errc() || end != name.data() + name.size()) continue;
      // A task that ended since the directory was listed is simply absent.
      std::string task_path = task_dir + "/" + std::string(name);
      if (auto task = read_stat(task_path + "/stat")) {
        record.tasks[GlobalThreadId{tid}] = task->state;
        record.task_names[GlobalThreadId{tid}] = std::move(task->name);
        char buffer[128];
        // A task without a readable schedstat keeps its state and name but gets no entry in
        // task_times.
        if (auto totals = scheduler_totals_of(read_small(task_path + "/schedstat", buffer))) {
          record.task_times[GlobalThreadId{tid}] = *totals;
        }
      }
    }
    ::closedir(dir);
  }
  return record;
}

}  // namespace corvelant::performance
