// The interposed pthread_create: every thread of the process is started
// through a shim that records which shared library started it and decides
// whether its memory is tracked.
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "src/diagnostics/profiling_broken.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/thread_state/held_bytes.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/native_thread/thread_registry.h"
#include "src/python/function_id.h"
#include "src/python/own_frames.h"
#include "src/python/thread_local_dll.h"
#include "src/util/signals.h"

namespace {

using namespace corvelant;

struct PthreadMainData {
  void* (*start_routine)(void*);
  void* arg;
  std::optional<memtrack::FunctionId> function_id;  // none: one of the profiler's own threads
  bool is_openblas;
  // Posted once the thread is in the registry. The creator of one of the
  // profiler's own threads waits for it, so that a sample taken just after
  // never mistakes the new thread for one of the program's.
  sem_t recorded;
  bool creator_waits;
  // For a thread the interpreter starts: the Python stack that started it,
  // where its CPU goes if it ends before it is ever sampled.
  std::shared_ptr<const memtrack::Callstack> started_by;
};

// Counts the program's thread while its routine runs; the end is counted
// when the routine returns and when pthread_exit unwinds through.
struct ProgramThread {
  ProgramThread() { native_thread::program_thread_started(); }
  ~ProgramThread() {
    {
      memory::NoTracking guard;
      native_thread::tid_to_dll().forget(current_thread_id());
    }
    native_thread::program_thread_ended();
  }
};

// A thread's part of the bytes the process holds moves into the total when
// it ends, by return or by pthread_exit.
struct HeldBytesFlushedAtExit {
  ~HeldBytesFlushedAtExit() { memory::flush_held_bytes_of_thread(); }
};

void* pthread_main_shim(void* raw) {
  HeldBytesFlushedAtExit flushed;
  auto* shared = static_cast<PthreadMainData*>(raw);
  // Copied out before the routine runs, so a thread that ends through
  // pthread_exit does not leak it.
  PthreadMainData data = *shared;
  {
    memory::NoTracking guard;
    try {
      native_thread::tid_to_dll().record(current_thread_id(), data.function_id);
    } catch (...) {
    }
    if (data.creator_waits) {
      sem_post(&shared->recorded);  // the creator releases the record
    } else {
      sem_destroy(&shared->recorded);
      delete shared;
    }
  }
  // The profiler's own threads are never tracked.
  if (data.function_id && memory::update_state().is_tracking()) memory::enable_tracking_on_thread_start();
  {
    memory::NoTracking guard;
    python::set_current_thread_function_id(data.function_id);
  }
  // OpenBLAS worker threads are never tracked: their allocations are
  // reported against Python code that did not make them.
  if (data.is_openblas) memory::increment_prevent_tracking_counter();
  native_thread::mark_started_by_pthread_create();
  if (!data.function_id) return data.start_routine(data.arg);
  native_thread::set_python_stack_that_started_this_thread(data.started_by.get());
  ProgramThread counted;  // ends before `data` does, so its observer still sees the stack
  return data.start_routine(data.arg);
}

// The object the interpreter's own code is in (the executable, or
// libpython), once; none in a process that runs no Python.
const std::optional<std::string>& interpreter_object() {
  static const std::optional<std::string> object = []() -> std::optional<std::string> {
    void* symbol = dlsym(RTLD_DEFAULT, "Py_IsInitialized");
    return symbol ? native_thread::get_dll_name(symbol) : std::nullopt;
  }();
  return object;
}

std::optional<memtrack::FunctionId> thread_origin(void* (*start_routine)(void*), bool started_by_profiler,
                                                  bool& is_openblas, bool& started_by_interpreter) {
  auto own = native_thread::get_dll_name(reinterpret_cast<const void*>(&pthread_main_shim));
  auto dll = native_thread::get_dll_name(reinterpret_cast<const void*>(start_routine));
  is_openblas = dll && dll->find("openblas") != std::string::npos;  // Debian: openblas-pthread/libblas.so.3
  started_by_interpreter = dll && dll == interpreter_object();
  // The profiler's own threads: started from this library, or started by a
  // library while it works for the profiler (compression workers, the HTTP
  // client's resolver threads).
  if (dll == own || started_by_profiler) return std::nullopt;
  return python::calculate_and_register_function_id(dll.value_or("Unknown"), "non-python-thread", 0, Linetable());
}

}  // namespace

extern "C" [[gnu::visibility("default")]] int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                             void* (*start_routine)(void*), void* arg) {
  native_thread::PthreadCreate real = native_thread::real_pthread_create();
  if (!real) return EAGAIN;
  if (ProfilingBroken::is_broken()) return real(thread, attributes, start_routine, arg);
  const bool started_by_profiler = memory::is_tracking_suspended();
  memory::NoTracking guard;
  PthreadMainData* data;
  try {
    bool is_openblas = false, started_by_interpreter = false;
    auto origin = thread_origin(start_routine, started_by_profiler, is_openblas, started_by_interpreter);
    std::shared_ptr<const memtrack::Callstack> started_by;
    if (origin && started_by_interpreter) {
      if (auto stack = python::own_python_callstack(); stack && !stack->empty()) {
        started_by = std::make_shared<const memtrack::Callstack>(std::move(*stack));
      }
    }
    data = new PthreadMainData{start_routine, arg, origin, is_openblas, {}, !origin.has_value(), std::move(started_by)};
  } catch (...) {
    return real(thread, attributes, start_routine, arg);
  }
  sem_init(&data->recorded, 0, 0);
  std::unique_lock<std::mutex> creating;
  if (data->creator_waits) creating = std::unique_lock(native_thread::tid_to_dll().own_thread_creation());
  // The profiler's own threads are born with every asynchronous signal
  // blocked (a thread inherits its creator's mask), so a signal the program
  // blocks in its own threads waits for the program, never for us.
  std::optional<AsyncSignalsBlocked> blocked;
  if (data->creator_waits) blocked.emplace();
  int result = real(thread, attributes, &pthread_main_shim, data);
  blocked.reset();
  if (result == 0 && data->creator_waits) {
    while (sem_wait(&data->recorded) != 0 && errno == EINTR) {
    }
  }
  if (result != 0 || data->creator_waits) {
    sem_destroy(&data->recorded);
    delete data;
  }
  return result;
}
