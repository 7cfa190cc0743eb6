#include "src/lib/initialization.h"

#include <pthread.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "backend/client/client_log.h"
#include "src/configuration/configuration.h"
#include "src/diagnostics/failure.h"
#include "src/diagnostics/logging.h"
#include "src/diagnostics/messages.h"
#include "src/fork/fork_handlers.h"
#include "src/job/current_job.h"
#include "src/job/launcher_calls.h"
#include "src/job/process_end.h"
#include "src/job/termination.h"
#include "src/lib/preload.h"
#include "src/ipc/child/child_ipc.h"
#include "src/ipc/parent/child_process_manager.h"
#include "src/memory/allocation/allocator_check.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/native_thread/thread_registry.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/performance/memory_gauge.h"
#include "src/performance/departed_threads.h"
#include "src/performance/page_sharing.h"
#include "src/performance/thread_names.h"
#include "src/python/allocator_hooks.h"
#include "src/python/free_list_watch.h"
#include "src/python/cpython.h"
#include "src/python/startup.h"
#include "src/python/gil.h"
#include "src/util/drop_guard.h"
#include "src/util/env.h"

namespace corvelant::lib {
namespace {

// Asks the state thread what the job holds; the answer is awaited briefly,
// so a backlog delays one point of the chart, never the sampler.
performance::PendingMemoryReading read_tracked_memory() {
  auto reply = std::make_shared<Receiver<memory::AllocatedMemory>>(memory::update_state().ask_allocated_memory_by_process());
  return [reply]() -> std::optional<performance::MemoryReading> {
    std::optional<memory::AllocatedMemory> answer;
    if (reply->recv_timeout(std::chrono::milliseconds(200), answer) != RecvStatus::Value || !answer) return std::nullopt;
    performance::MemoryReading reading{answer->current, answer->peak, {}};
    for (const auto& [pid, bytes] : answer->current_by_process) reading.by_process.emplace_back(pid, bytes);
    for (const auto& [pid, bytes] : answer->peak_by_process) reading.peak_by_process.emplace_back(pid, bytes);
    return reading;
  };
}


std::string* PYTHON_VERSION = nullptr;
std::string* PYTHON_EXECUTABLE = nullptr;

}  // namespace

const std::string& python_executable() {
  static const std::string unknown = "?";
  return PYTHON_EXECUTABLE ? *PYTHON_EXECUTABLE : unknown;
}

const std::string& python_version() {
  static const std::string unknown = "unknown";
  return PYTHON_VERSION ? *PYTHON_VERSION : unknown;
}

void corvelant_initialize(InitializationMode mode) {
  const bool post_fork = mode == InitializationMode::ChildProcessPostFork;

  // 1. The initialising thread is the first tracked thread.
  memory::enable_tracking_on_thread_start();

  // 2. A forked child runs the C library its parent checked already; the
  // check maps and reads 10 MB, a real cost in programs that fork a lot.
  std::optional<std::string> other_allocator;
  if (!post_fork) other_allocator = memory::allocator_environment_check();

  // 3. Our own start-up allocations are not the program's.
  memory::NoTracking no_tracking;

  // 4. A forked child keeps the parent's logger and failure hook, and where
  // its messages go.
  if (!post_fork) {
    messages::keep_standard_error();
    logging::setup_logging();
    install_failure_hook();
    client::set_error_logger([](std::string_view message) { logging::error("corvelant_client", "{}", message); });
  }

  // 5. A configuration error ends the process here.
  Configuration& config = configuration();

  // 6.
  if (post_fork) CORVELANT_ASSERT(config.is_child(), "assertion failed: configuration mode is ChildProcess");

  // Said once, by the job's own process.
  if (other_allocator && !config.is_child()) {
    messages::say("=Corvelant= Another allocator is preloaded after the profiler (" + *other_allocator +
                  "); `corvelant run` leaves it out while profiling, which is safer.");
  }

  // 7. Programs this process starts are not profiled through the preload;
  // what the user preloaded stays.
  remove_this_library_from_preload();

  // 8.
  memory::update_state().start_thread(config);
  // Before any fork: the children must inherit it.
  performance::map_page_sharing_counter();
  // The parent's tracker holds the whole job's memory: the sampler reads it
  // for the memory-over-time chart. A child's questions would go nowhere.
  performance::set_memory_gauge(config.is_child() ? nullptr : &read_tracked_memory);

  // 9.
  python::startup_environment_check();

  // 10.
  native_thread::pthread_environment_check();
  // A thread's end is noted: its name goes with it, and the CPU time it used
  // since it was last sampled is booked.
  native_thread::on_program_thread_end(&performance::note_this_thread_ended);

  // 11.
  if (!PYTHON_VERSION) PYTHON_VERSION = new std::string(Py_GetVersion());
  if (!PYTHON_EXECUTABLE) {
    python::GilGuard gil;
    PyObject* executable = PySys_GetObject("executable");  // borrowed
    const char* text = executable && PyUnicode_Check(executable) ? PyUnicode_AsUTF8(executable) : nullptr;
    if (!text) PyErr_Clear();
    PYTHON_EXECUTABLE = new std::string(text ? text : "?");
  }

  // 12. The hooks must be installed with the GIL held.
  {
    python::GilGuard gil;
    python::prepare_stack_reading();
    python::install_allocator_hooks();
    // The switch is the benchmark's, which measures what empty lists cost.
    if (!env::get("__CORVELANT_KEEP_FREE_LISTS")) python::watch_python_free_lists();
  }

  // 13. A forked child keeps the registrations made before the fork.
  if (!post_fork) {
    try {
      fork::register_fork_handlers();
    } catch (const Error& e) {
      internal_failure("Failed to register the fork handlers: " + e.chain());
    }
  }

  if (ChildProcessMode* child = config.child()) {
    // 14. A child forwards to its parent, whatever mode it was given.
    if (auto commands = child->take_command_receiver()) {
      ipc::start_child_ipc_thread(child->ipc_directory, std::move(*commands), child->forwarding_done);
    }
    ipc::register_shutdown_hook();
  } else if (ProcessMode* process = config.process()) {
    // 15.1
    if (mode == InitializationMode::ParentProcessSingleJob) {
      job::register_shutdown_hook_for_process_mode();
      job::start_job(process->job_id, process->output_path, false);
    } else {
      job::register_shutdown_hook_for_multiple_jobs();
    }
    job::finish_jobs_on_termination();
    job::finish_job_on_c_exit();
    // 15.2
    CORVELANT_ASSERT(ipc::child_process_manager() == nullptr, "assertion failed: CHILD_PROCESS_MANAGER.get().is_none()");
    std::unique_ptr<ipc::ChildProcessManager> manager;
    try {
      manager = ipc::ChildProcessManager::run_ipc_parent(process->ipc_directory, memory::update_state().get_sender());
    } catch (const Error& e) {
      internal_failure(e.chain());
    }
    ipc::set_child_process_manager(std::move(manager));
  }
}

}  // namespace corvelant::lib
