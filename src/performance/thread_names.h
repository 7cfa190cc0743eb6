#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "src/util/thread_id.h"

// The names the program gave its threads (Python's threading names), for
// the timelines' headings. Kept from when a thread starts until it ends.
namespace corvelant::performance {

void name_thread(GlobalThreadId thread, std::string_view name);
void forget_thread_name(GlobalThreadId thread);
// Every named thread's name as of now, shared until a name next changes: a
// sample of a thousand threads takes the lock once.
using ThreadNames = std::map<GlobalThreadId, std::string>;
std::shared_ptr<const ThreadNames> thread_names();

// What this process runs, as its heading shows it (set by the launcher's
// bootstrap; a forked child keeps its parent's).
inline constexpr size_t MAX_PROCESS_COMMAND = 300;
void set_process_command(std::string_view command);
std::string process_command();
std::string bounded_process_command(std::string_view command);

// In a child right after fork.
void reinitialize_THREAD_NAMES_static();

// A name as a heading shows it: at most MAX_THREAD_NAME bytes of valid text.
inline constexpr size_t MAX_THREAD_NAME = 64;
std::string bounded_thread_name(std::string_view name);

}  // namespace corvelant::performance
