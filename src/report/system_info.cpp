/*
 * Describes the machine and process a report was made on, reading kernel files under /proc and
 * /sys, /etc/os-release and system calls. Missing sources mostly become nullopt, which callers
 * turn into a fallback such as "?" or no limit. The CPU count combines the process's affinity mask
 * with the tightest cgroup quota found between its own group and the hierarchy's root. Nothing is
 * cached, so each call reads the current state.
 */
#include "src/report/system_info.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "memtrack/util/utf8.h"

namespace corvelant::report {
namespace {

// Gives nullopt for an absent, unreadable or empty file, so probing a cgroup directory that does
// not exist simply adds no limit.
std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::string unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// (quota, period) of a cgroup v1 directory; nullopt when unlimited.
std::optional<unsigned> cpus_of_cfs(const std::string& directory) {
  auto quota = read_first_line(directory + "/cpu.cfs_quota_us");
  auto period = read_first_line(directory + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  long q = std::stol(*quota), p = std::stol(*period);
  if (q <= 0 || p <= 0) return std::nullopt;
  return static_cast<unsigned>(std::ceil(static_cast<double>(q) / static_cast<double>(p)));
}

// Every directory from `leaf` up to the hierarchy's root `mount`.
std::vector<std::string> ancestors(const std::string& mount, std::string path) {
  // With mount "/sys/fs/cgroup" and path "/a/b" this yields "/sys/fs/cgroup/a/b",
  // "/sys/fs/cgroup/a" and "/sys/fs/cgroup".
  std::vector<std::string> out;
  while (true) {
    out.push_back(mount + (path == "/" ? "" : path));
    if (path == "/" || path.empty()) break;
    size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return out;
}

// A quota on any ancestor also binds the groups below it, so the smallest one on the way up
// counts. Stays nullopt when no directory sets a quota.
std::optional<unsigned> cgroup_cpu_limit() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::optional<unsigned> limit;
  auto tighten = [&](std::optional<unsigned> cpus) {
    if (cpus && (!limit || *cpus < *limit)) limit = cpus;
  };
  std::string line;
  while (std::getline(cgroups, line)) {
    size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {  // cgroup v2
      for (const auto& dir : ancestors("/sys/fs/cgroup", path)) {
        if (auto text = read_first_line(dir + "/cpu.max")) tighten(cpus_of_cpu_max(*text));
      }
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {  // cgroup v1
      for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        for (const auto& dir : ancestors(mount, path)) tighten(cpus_of_cfs(dir));
      }
    }
  }
  return limit;
}

}  // namespace

std::optional<std::string> host_name() {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return std::nullopt;
  // A truncated name may come back without its terminator.
  name[sizeof name - 1] = '\0';
  return memtrack::utf8::lossy(name);
}

std::optional<std::string> long_os_version() {
  std::ifstream in("/etc/os-release");
  std::string line, name, version;
  while (std::getline(in, line)) {
    // PRETTY_NAME wins wherever it stands; NAME and VERSION are used only once the whole file has
    // been read without it.
    if (line.rfind("PRETTY_NAME=", 0) == 0) return unquote(line.substr(12));
    if (line.rfind("NAME=", 0) == 0) name = unquote(line.substr(5));
    if (line.rfind("VERSION=", 0) == 0) version = unquote(line.substr(8));
  }
  if (name.empty()) return std::nullopt;
  return version.empty() ? name : name + " " + version;
}

std::optional<std::string> kernel_version() {
  struct utsname names;
  if (uname(&names) != 0) return std::nullopt;
  return std::string(names.release);
}

std::string os_description() {
  return long_os_version().value_or("?") + " (" + kernel_version().value_or("?") + ")";
}

// Rounds up to whole CPUs: "150000 100000" is 1.5 and gives 2, while "max 100000" gives nullopt.
// With the period left out, the preset 100000 stands.
std::optional<unsigned> cpus_of_cpu_max(const std::string& text) {
  std::istringstream fields(text);
  std::string quota;
  long period = 100000;
  fields >> quota >> period;
  if (quota.empty() || quota == "max" || period <= 0) return std::nullopt;
  long q = std::stol(quota);
  if (q <= 0) return std::nullopt;
  return static_cast<unsigned>(std::ceil(static_cast<double>(q) / static_cast<double>(period)));
}

unsigned available_cpus() {
  cpu_set_t set;
  unsigned cpus = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  // Reached when the affinity call fails; the max also covers sysconf returning -1.
  if (cpus == 0) cpus = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  // The quota can only lower the count: 8 CPUs with a limit of 2 give 2.
  if (auto limit = cgroup_cpu_limit(); limit && *limit < cpus) cpus = *limit;
  return std::max(1u, cpus);
}

// Arguments are NUL-separated there. The trailing NULs go first, so that they do not become
// trailing spaces.
std::string command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return memtrack::utf8::lossy(raw);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since_epoch = time.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - seconds).count();
  // The cast to seconds truncates toward zero, so times before 1970 leave a negative remainder:
  // -0.25 s becomes second -1 plus 750000 microseconds.
  if (micros < 0) {
    micros += 1'000'000;
    seconds -= std::chrono::seconds(1);
  }
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "error-getting-time";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace corvelant::report
