/*
 * Keeps the process-wide record of where threads came from, and the count that decides when a
 * forked child ends. The thread-start shim records each thread and counts the program's own in and
 * out, while readers take shared snapshots of the map. Counts and flags are atomics or
 * thread-locals, so the registry's mutex covers just its map and published copy.
 */
#include "src/native_thread/thread_registry.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "memtrack/util/utf8.h"
#include "src/diagnostics/failure.h"
#include "src/util/process_wide.h"

namespace corvelant::native_thread {
namespace {

ProcessWide<ThreadRegistry> TID_TO_DLL(&make_default<ThreadRegistry>);
std::atomic<PthreadCreate> REAL_PTHREAD_CREATE{nullptr};

std::atomic<long> PROGRAM_THREADS{0};
std::atomic<bool> MAIN_THREAD_GONE{false};
std::atomic<void (*)() noexcept> THREAD_END_OBSERVER{nullptr};
// Belongs to the thread itself, so after a fork it still tells the child how its one surviving
// thread began.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool STARTED_BY_PTHREAD_CREATE = false;
[[gnu::tls_model("initial-exec")]] constinit thread_local const memtrack::Callstack* STARTING_PYTHON_STACK = nullptr;

}  // namespace

void mark_started_by_pthread_create() noexcept { STARTED_BY_PTHREAD_CREATE = true; }

void program_thread_started() noexcept { PROGRAM_THREADS.fetch_add(1); }

const memtrack::Callstack* python_stack_that_started_this_thread() noexcept { return STARTING_PYTHON_STACK; }
void set_python_stack_that_started_this_thread(const memtrack::Callstack* stack) noexcept {
  STARTING_PYTHON_STACK = stack;
}

void on_program_thread_end(void (*observer)() noexcept) noexcept { THREAD_END_OBSERVER.store(observer); }

void program_thread_ended() noexcept {
  if (auto* observer = THREAD_END_OBSERVER.load()) observer();
  // fetch_sub returns the count before the subtraction, so 1 means the last counted thread is
  // ending. The flag is set only by the fork handler, so elsewhere the process runs on at zero.
  if (PROGRAM_THREADS.fetch_sub(1) == 1 && MAIN_THREAD_GONE.load()) std::exit(0);
}

void count_threads_after_fork_in_child() noexcept {
  // The forking thread is the child's only one. When it is one the program
  // started (not the main thread), its end is the end of the program.
  const bool forked_by_started_thread = STARTED_BY_PTHREAD_CREATE;
  // The inherited count still includes the parent's other threads. If one of 5 started threads
  // forks, the child stores 1, and that thread's end then finds 1 and exits.
  PROGRAM_THREADS.store(forked_by_started_thread ? 1 : 0);
  MAIN_THREAD_GONE.store(forked_by_started_thread);
}

void ThreadRegistry::record(GlobalThreadId thread, std::optional<memtrack::FunctionId> origin) {
  std::lock_guard lock(mutex_);
  origins_[thread] = origin;
  published_.changed();
}

void ThreadRegistry::forget(GlobalThreadId thread) {
  std::lock_guard lock(mutex_);
  // Forgetting an unknown thread leaves the published copy valid, so snapshots before and after
  // still compare equal.
  if (origins_.erase(thread) != 0) published_.changed();
}

std::shared_ptr<const ThreadOrigins> ThreadRegistry::snapshot() {
  std::shared_ptr<const ThreadOrigins> replaced;  // freed out of the lock
  std::lock_guard lock(mutex_);
  return published_.of(origins_, replaced);
}

ThreadRegistry& tid_to_dll() { return TID_TO_DLL.get(); }
void reinitialize_TID_TO_DLL_static() { TID_TO_DLL.reinitialize(); }

NativeThreadsIdentifier::Origin NativeThreadsIdentifier::get_function_id(GlobalThreadId thread) const {
  auto it = origins_->find(thread);
  if (it == origins_->end()) return {Kind::NotRegistered, {}};
  if (!it->second) return {Kind::OwnThread, {}};
  return {Kind::Registered, *it->second};
}

std::optional<std::string> get_dll_name(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  return memtrack::utf8::lossy(info.dli_fname);
}

PthreadCreate real_pthread_create() {
  PthreadCreate real = REAL_PTHREAD_CREATE.load(std::memory_order_acquire);
  // Threads racing here store the same pointer, so no lock is needed. A null result is looked up
  // again next time.
  if (!real) {
    // The next definition after this library in lookup order: glibc's.
    real = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    REAL_PTHREAD_CREATE.store(real, std::memory_order_release);
  }
  return real;
}

void pthread_environment_check() {
  CORVELANT_ASSERT(real_pthread_create() != nullptr, "Failed to load pthread_create()");
}

}  // namespace corvelant::native_thread
