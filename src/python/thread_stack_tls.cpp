#include "src/python/thread_stack_tls.h"

#include <pthread.h>

#include <atomic>

#include "src/python/current_python_frames.h"

namespace corvelant::python {
namespace {

pthread_key_t cleanup_key;
std::atomic<bool> cleanup_ready{false};

// Thread-local storage with a destructor would allocate on first use and run
// during thread teardown in an order we do not control; a pthread key gives
// the thread's reference back explicitly instead.
void release_thread_stack(void* stack) {
  if (thread_stack_detail::THREAD_STACK == stack) thread_stack_detail::THREAD_STACK = nullptr;
  static_cast<ThreadStack*>(stack)->release();
}

}  // namespace

void init_thread_stack_cleanup() {
  if (cleanup_ready.load()) return;
  if (pthread_key_create(&cleanup_key, &release_thread_stack) == 0) cleanup_ready.store(true);
}

ThreadStack* create_current_thread_stack() {
  auto* stack = new ThreadStack();
  thread_stack_detail::THREAD_STACK = stack;
  if (cleanup_ready.load()) pthread_setspecific(cleanup_key, stack);
  return stack;
}

void reinitialize_THREAD_STACK() {
  ThreadStack* stack = thread_stack_detail::THREAD_STACK;
  if (!stack) return;
  stack->start_at_the_forking_frame();
  if (stack->depth() > 0) all_thread_frames().register_current_thread(stack);
}

}  // namespace corvelant::python
