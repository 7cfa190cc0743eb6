#pragma once

#include <pthread.h>

#include <functional>
#include <string>

namespace corvelant {

// A thread of the profiler's own. Its start routine lives in this library,
// which is how the interposed pthread_create tells the profiler's threads
// from the program's (std::thread would start them from libstdc++). Nothing
// escapes the body: an exception ends the thread.
class OwnThread {
 public:
  OwnThread() = default;
  OwnThread(OwnThread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
    other.joinable_ = false;
  }
  OwnThread& operator=(OwnThread&& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(joinable_, other.joinable_);
    return *this;
  }
  OwnThread(const OwnThread&) = delete;
  OwnThread& operator=(const OwnThread&) = delete;
  // An unjoined thread is detached, never terminated.
  ~OwnThread() { detach(); }

  // Starts `body` on a new thread named `name` (at most 15 characters are
  // kept). Throws Error when the thread cannot be created.
  static OwnThread spawn(const std::string& name, std::function<void()> body);

  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts a detached thread of the profiler's own.
inline void spawn_detached(const std::string& name, std::function<void()> body) {
  OwnThread::spawn(name, std::move(body)).detach();
}

}  // namespace corvelant
