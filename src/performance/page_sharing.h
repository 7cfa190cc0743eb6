#pragma once

#include <cstdint>

// How many times the job's processes have started or stopped sharing pages
// with one another: a fork, a forked process's end. Each changes how a
// shared page is split between the rest, which a process's own resident set
// does not show, so its last proportional reading is out of date.
//
// The count lives in one shared anonymous page mapped by the process that
// starts profiling, before it forks: its forked descendants inherit it (an
// exec'd child starts its own, as it shares nothing anonymous).
namespace corvelant::performance {

// Maps the page; where that fails the count stays 0 and readings follow
// their own schedule.
void map_page_sharing_counter();

void note_page_sharing_changed() noexcept;
uint64_t page_sharing_changes() noexcept;

}  // namespace corvelant::performance
