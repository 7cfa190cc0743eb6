#include "src/fork/fork_handlers.h"

#include <pthread.h>

#include "src/configuration/configuration.h"
#include "src/diagnostics/failure.h"
#include "src/diagnostics/logging.h"
#include "src/ipc/child/child_ipc.h"
#include "src/job/current_job.h"
#include "src/job/termination.h"
#include "src/lib/initialization.h"
#include "src/memory/allocation/sampled_addresses.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/thread_state/held_bytes.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/native_thread/thread_registry.h"
#include "src/performance/departed_threads.h"
#include "src/performance/page_sharing.h"
#include "src/performance/thread_names.h"
#include "src/python/fingerprint.h"
#include "src/python/gil.h"
#include "src/python/snippet.h"
#include "src/python/thread_local_dll.h"
#include "src/python/python_frames.h"
#include "src/python/thread_frames.h"
#include "src/report/fork_flag.h"
#include "src/util/error.h"
#include "src/util/own_fd.h"
#include "src/util/thread_id.h"

namespace corvelant::fork {
namespace {

constexpr const char* REGISTER_BEFORE_FORK = R"(
import os
from corvelant._library import load_module
os.register_at_fork(before=load_module("_corvelant_fork").before_fork)
)";

[[gnu::tls_model("initial-exec")]] constinit thread_local bool FORK_WITHOUT_EXECVE = false;

void before_fork() {
  own_fds::lock_for_fork();
  // Last: from here until they are unlocked, no thread may free a sampled
  // block.
  memory::sampled_addresses::lock_for_fork();
}

void after_fork_in_parent_process() {
  memory::sampled_addresses::unlock_after_fork();
  own_fds::unlock_in_parent();
  // A child that execs soon shares its pages only for that moment.
  if (FORK_WITHOUT_EXECVE) performance::note_page_sharing_changed();
  FORK_WITHOUT_EXECVE = false;
  report::set_fork_ever_used();
}

// The parent's other threads are gone in the child, and any lock they held
// stays held: every piece of shared profiler state starts afresh (the old
// values are leaked, never touched again).
void forget_parent_state() {
  // First, so the child's own start has the descriptors it needs.
  own_fds::close_inherited_in_child();
  job::forget_termination_handlers();
  memory::reinitialize_THREAD_STATE();
  memory::forget_held_bytes_after_fork();
  python::reinitialize_THREAD_LOCAL_DLL();

  memory::reinitialize_UPDATE_STATE_static();
  native_thread::reinitialize_TID_TO_DLL_static();
  python::reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();
  python::forget_reads_in_progress_after_fork();
  python::start_stacks_at_the_forking_frame();
  reinitialize_CONFIGURATION_static();
  job::reinitialize_JOB_SESSION_static();
  performance::reinitialize_THREAD_NAMES_static();
  performance::forget_ended_threads_after_fork();
}

void reset_after_fork() {
  // This thread has a new id in the child.
  forget_thread_ids_after_fork();
  // Then: everything below may free memory.
  memory::sampled_addresses::unlock_after_fork();
  native_thread::count_threads_after_fork_in_child();
  const bool without_exec = FORK_WITHOUT_EXECVE;
  FORK_WITHOUT_EXECVE = false;
  forget_parent_state();
  // A child expected to exec stays unprofiled: untracked, and with a state
  // sender that was never started, so even a sampled allocation registering a new
  // function sends nothing.
  if (!without_exec) return;

  try {
    lib::corvelant_initialize(lib::InitializationMode::ChildProcessPostFork);
  } catch (const Error& e) {
    logging::error("corvelant::fork", "Error reinitializing Corvelant in subprocess: {}", e.chain());
  } catch (const std::exception& e) {
    logging::error("corvelant::fork", "Error reinitializing Corvelant in subprocess: {}", e.what());
  }
}

}  // namespace

void before_fork_without_execve() { FORK_WITHOUT_EXECVE = true; }

void register_fork_handlers() {
  {
    python::GilGuard gil;
    python::run_launcher_snippet(REGISTER_BEFORE_FORK);
  }
  register_after_fork_handlers();
}

void register_after_fork_handlers() {
  pthread_atfork(&before_fork, &after_fork_in_parent_process, &reset_after_fork);
}

}  // namespace corvelant::fork
