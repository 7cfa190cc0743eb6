#pragma once

#include <chrono>
#include <optional>
#include <string>

// Facts about the machine shown in the report.
namespace corvelant::report {

std::optional<std::string> host_name();
// The operating system's long name and version, from /etc/os-release.
std::optional<std::string> long_os_version();
// The kernel release, from uname.
std::optional<std::string> kernel_version();
// "{long OS name and version} ({kernel version})", "?" for a missing part.
std::string os_description();

// Logical CPUs this process may use: its CPU affinity, limited by the CPU
// quota of its cgroup (v2 cpu.max, or v1 cfs quota and period) and of the
// cgroups above it. At least 1.
unsigned available_cpus();

// Parses a cgroup v2 cpu.max line ("max 100000" or "150000 100000") into
// the number of CPUs it allows (rounded up); nullopt for no limit.
std::optional<unsigned> cpus_of_cpu_max(const std::string& text);

// The process's command-line arguments joined with single spaces (invalid
// UTF-8 replaced).
std::string command_line();

// The current time as RFC 3339 in UTC, with microseconds.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace corvelant::report
