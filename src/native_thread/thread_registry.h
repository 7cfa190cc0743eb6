#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "memtrack/callstack.h"
#include "memtrack/util/hashing.h"
#include "src/util/published_copy.h"
#include "src/util/thread_id.h"

// Which shared library started each thread, recorded by the interposed
// pthread_create so the sampler can group threads that run no Python code.
namespace corvelant::native_thread {

// An entry without an id marks a thread the profiler itself started.
using ThreadOrigins = memtrack::HashMap<GlobalThreadId, std::optional<memtrack::FunctionId>>;

class ThreadRegistry {
 public:
  void record(GlobalThreadId thread, std::optional<memtrack::FunctionId> origin);
  // A thread of the program's that ends: its entry goes, so the registry
  // holds the threads alive, not every thread a long job ever started.
  void forget(GlobalThreadId thread);
  // The registry as of now, shared until it next changes: an idle pool's
  // sample copies nothing.
  std::shared_ptr<const ThreadOrigins> snapshot();

  // Held while one of the profiler's own threads is created and until it is
  // recorded, and by the sampler while it lists the process's threads and
  // reads the registry: a thread the sampler sees is never one of ours
  // still on its way into the registry.
  std::mutex& own_thread_creation() { return own_thread_creation_; }

 private:
  std::mutex own_thread_creation_;
  std::mutex mutex_;
  ThreadOrigins origins_ = memtrack::random_hashmap<GlobalThreadId, std::optional<memtrack::FunctionId>>();
  PublishedCopy<ThreadOrigins> published_;
};

ThreadRegistry& tid_to_dll();
void reinitialize_TID_TO_DLL_static();

// A private copy of the registry, taken once per sample.
class NativeThreadsIdentifier {
 public:
  enum class Kind { NotRegistered, OwnThread, Registered };
  struct Origin {
    Kind kind;
    memtrack::FunctionId id;
  };

  NativeThreadsIdentifier() : origins_(tid_to_dll().snapshot()) {}
  Origin get_function_id(GlobalThreadId thread) const;
  // Whether no thread was recorded or forgotten between the two copies.
  bool same_as(const NativeThreadsIdentifier& other) const { return origins_ == other.origins_; }

 private:
  std::shared_ptr<const ThreadOrigins> origins_;
};

// The path of the shared object holding `address` (invalid UTF-8 replaced);
// nullopt when the dynamic linker cannot tell.
std::optional<std::string> get_dll_name(const void* address);

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The program's threads that run (the main thread aside). A process ends
// when its last thread does, which the profiler's own threads would
// prevent: in a child forked from one of the program's threads, that thread
// is all there is of the program, and when it ends the process ends as it
// would bare, by exit(0).
void mark_started_by_pthread_create() noexcept;
void program_thread_started() noexcept;
void program_thread_ended() noexcept;
// What a higher layer does on each of the program's threads as it ends,
// just before it is counted out (set once, at initialisation).
void on_program_thread_end(void (*observer)() noexcept) noexcept;
// The Python call stack that started the calling thread, when the
// interpreter started it for the program's Python code; null otherwise. Set
// by the thread-start shim for the thread's life.
const memtrack::Callstack* python_stack_that_started_this_thread() noexcept;
void set_python_stack_that_started_this_thread(const memtrack::Callstack* stack) noexcept;
// Fork handler, in the child: which of the program's threads it has.
void count_threads_after_fork_in_child() noexcept;

// The C library's pthread_create, resolved once on first use.
PthreadCreate real_pthread_create();
// Resolves it now; an internal failure when it cannot be found.
void pthread_environment_check();

}  // namespace corvelant::native_thread
