/*
 * Rewrites LD_PRELOAD in this process's own environment, which programs started later inherit. A
 * value handed over in __CORVELANT_USER_PRELOAD is used as it stands and ends the work; otherwise
 * the current list is filtered entry by entry.
 */
#include "src/lib/preload.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>

#include "src/util/env.h"

namespace corvelant::lib {

void remove_this_library_from_preload() {
  if (auto users = env::get_bytes("__CORVELANT_USER_PRELOAD")) {
    env::remove("__CORVELANT_USER_PRELOAD");
    if (users->empty()) {
      env::remove("LD_PRELOAD");
    } else {
      env::set("LD_PRELOAD", *users);
    }
    return;
  }
  // Started without the launcher: entries are told apart by file, whatever
  // the path that names them.
  auto preload = env::get_bytes("LD_PRELOAD");
  if (!preload) return;
  Dl_info self{};
  struct stat ours {};
  const bool known = dladdr(reinterpret_cast<void*>(&remove_this_library_from_preload), &self) && self.dli_fname &&
                     ::stat(self.dli_fname, &ours) == 0;
  std::string kept;
  size_t start = 0;
  // For "a.so:b.so" the passes start at 0 and 5, then start becomes 10, past the size of 9. Empty
  // entries are dropped.
  while (start <= preload->size()) {
    size_t end = preload->find_first_of(": ", start);
    if (end == std::string::npos) end = preload->size();
    const std::string entry = preload->substr(start, end - start);
    struct stat other {};
    // If our own file can't be identified, every entry counts as ours and the variable is removed
    // whole.
    const bool is_ours = !known || (::stat(entry.c_str(), &other) == 0 && other.st_dev == ours.st_dev &&
                                    other.st_ino == ours.st_ino);
    if (!entry.empty() && !is_ours) kept += (kept.empty() ? "" : ":") + entry;
    start = end + 1;
  }
  if (kept.empty()) {
    env::remove("LD_PRELOAD");
  } else {
    env::set("LD_PRELOAD", kept);
  }
}

}  // namespace corvelant::lib
