#include "src/performance/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace corvelant::performance {
namespace {

struct Stat {
  char state;
  std::string name;
};

std::optional<Stat> read_stat(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<size_t>(n));
  auto state = state_letter_of_stat(text);
  if (!state) return std::nullopt;
  return Stat{*state, std::string(command_name_of_stat(text).value_or(""))};
}

}  // namespace

std::optional<char> state_letter_of_stat(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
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
  record.task_names[GlobalThreadId{static_cast<uint64_t>(pid)}] = own->name;
  std::string task_dir = base + "/task";
  if (DIR* dir = ::opendir(task_dir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      uint64_t tid;
      std::string_view name(entry->d_name);
      auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
      if (ec != std::errc() || end != name.data() + name.size()) continue;
      // A task that ended since the directory was listed is simply absent.
      if (auto task = read_stat(task_dir + "/" + std::string(name) + "/stat")) {
        record.tasks[GlobalThreadId{tid}] = task->state;
        record.task_names[GlobalThreadId{tid}] = std::move(task->name);
      }
    }
    ::closedir(dir);
  }
  return record;
}

}  // namespace corvelant::performance
