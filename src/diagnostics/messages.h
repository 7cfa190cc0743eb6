#pragma once

#include <string_view>

// The profiler's own lines for the user ("=Corvelant= ..."), written where
// the process's standard error was when profiling started. The program may
// close descriptor 2 and get it back for a file of its own: a report's path
// must never land in the program's data.
namespace corvelant::messages {

// Keeps a descriptor of standard error as it is now (out of the program's
// way). Once, at initialisation.
void keep_standard_error() noexcept;

// Writes `line` (a line break added when it has none) in one write, so that
// lines of several threads and processes never run into each other. To the
// kept descriptor; without it, to descriptor 2 while that is still what
// it was when profiling started; else nowhere. Before anything was kept, to
// descriptor 2. Safe in a forked child.
void say(std::string_view line) noexcept;

}  // namespace corvelant::messages
