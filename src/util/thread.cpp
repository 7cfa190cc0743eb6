#include "src/util/thread.h"

#include <cxxabi.h>

#include <memory>

#include "src/util/error.h"

namespace corvelant {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* own_thread_main(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  try {
    start->body();
  } catch (const abi::__forced_unwind&) {
    // The interpreter ends threads that want the GIL while it shuts down
    // (pthread_exit); that unwinding must run its course.
    throw;
  } catch (...) {
    // The thread boundary: failures were reported where they happened.
  }
  return nullptr;
}

}  // namespace

OwnThread OwnThread::spawn(const std::string& name, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{name, std::move(body)});
  OwnThread thread;
  int error = pthread_create(&thread.handle_, nullptr, &own_thread_main, start.get());
  if (error != 0) throw IoError::from_errno(error, "Failed to start thread " + name);
  start.release();
  thread.joinable_ = true;
  return thread;
}

void OwnThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(handle_, nullptr);
}

void OwnThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(handle_);
}

}  // namespace corvelant
