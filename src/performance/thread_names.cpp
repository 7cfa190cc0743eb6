/*
 * Keeps thread names and the process's command in one process-wide record behind a single mutex.
 * Text is cleaned and shortened before the lock is taken; a changed name then marks the published
 * copy, from which thread_names() hands out a shared snapshot. A forked child has to rebuild the
 * record before using it.
 */
#include "src/performance/thread_names.h"

#include <map>
#include <mutex>
#include <utility>

#include "memtrack/util/utf8.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/util/process_wide.h"
#include "src/util/published_copy.h"
#include "src/util/thread_id.h"

namespace corvelant::performance {
namespace {

// A program that starts threads without end and never lets them finish
// still keeps this bounded.
constexpr size_t MAX_NAMED_THREADS = 100'000;

struct Names {
  std::mutex mutex;
  ThreadNames by_thread;
  PublishedCopy<ThreadNames> published;
  std::string command;
};

ProcessWide<Names> NAMES(&make_default<Names>);

Names& names() { return NAMES.get(); }

std::string printable_prefix(std::string_view text, size_t limit) {
  std::string out = memtrack::utf8::lossy(text.substr(0, limit));
  for (char& c : out) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and be
    // blanked too.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

}  // namespace

void reinitialize_THREAD_NAMES_static() {
  // The thread that forked is the child's only thread; keep its name unless
  // a thread that no longer exists held the lock.
  std::optional<std::string> kept;
  std::string command;
  GlobalThreadId self = current_thread_id();
  // Waiting for the lock could hang forever, as its holder may not exist in the child.
  if (Names* old = NAMES.peek(); old && old->mutex.try_lock()) {
    if (auto it = old->by_thread.find(self); it != old->by_thread.end()) kept = it->second;
    command = old->command;
    old->mutex.unlock();
  }
  NAMES.reinitialize();
  if (kept) name_thread(self, *kept);
  if (!command.empty()) set_process_command(command);
}

std::string bounded_thread_name(std::string_view name) { return printable_prefix(name, MAX_THREAD_NAME); }

std::string bounded_process_command(std::string_view command) {
  if (command.size() <= MAX_PROCESS_COMMAND) return printable_prefix(command, MAX_PROCESS_COMMAND);
  // The ellipsis is 3 bytes of UTF-8: a 301-byte ASCII command keeps 297 and ends at 300.
  return printable_prefix(command, MAX_PROCESS_COMMAND - 3) + "\u2026";
}

void set_process_command(std::string_view command) {
  std::string text = bounded_process_command(command);
  std::lock_guard lock(names().mutex);
  names().command = std::move(text);
}

std::string process_command() {
  std::lock_guard lock(names().mutex);
  return names().command;
}



void name_thread(GlobalThreadId thread, std::string_view name) {
  std::string text = bounded_thread_name(name);
  std::lock_guard lock(names().mutex);
  auto& by_thread = names().by_thread;
  // When full, known threads can still be renamed; new ones go unnamed until an entry is
  // forgotten.
  if (by_thread.size() >= MAX_NAMED_THREADS && !by_thread.count(thread)) return;
  by_thread[thread] = std::move(text);
  names().published.changed();
}

void forget_thread_name(GlobalThreadId thread) {
  std::lock_guard lock(names().mutex);
  if (names().by_thread.erase(thread) != 0) names().published.changed();
}

std::shared_ptr<const ThreadNames> thread_names() {
  // Must stay declared before the lock: locals are destroyed in reverse order.
  std::shared_ptr<const ThreadNames> replaced;  // freed out of the lock
  std::lock_guard lock(names().mutex);
  return names().published.of(names().by_thread, replaced);
}

}  // namespace corvelant::performance
