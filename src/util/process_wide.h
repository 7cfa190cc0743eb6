#pragma once

#include <atomic>
#include <mutex>
#include <new>

namespace corvelant {

// A process-wide value created on first use and never destroyed.
//
// Never destroying it matters: the profiler's threads are detached and may
// still use these values while the C runtime runs static destructors at
// exit. The holder itself is trivially destructible for the same reason.
//
// reinitialize() returns the holder to the not-yet-created state without
// releasing the old value; it is only called in a child right after fork,
// where the old value may hold locks of threads that no longer exist.
template <typename T>
class ProcessWide {
 public:
  using Factory = T* (*)();

  constexpr explicit ProcessWide(Factory factory) : factory_(factory) {}
  ProcessWide(const ProcessWide&) = delete;
  ProcessWide& operator=(const ProcessWide&) = delete;

  T& get() {
    if (T* value = value_.load(std::memory_order_acquire)) return *value;
    return create();
  }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }

  // The value if it was created, without creating it.
  T* peek() const { return value_.load(std::memory_order_acquire); }

  void reinitialize() {
    value_.store(nullptr, std::memory_order_release);
    new (&creation_) std::mutex();
  }

 private:
  [[gnu::noinline]] T& create() {
    std::lock_guard lock(creation_);
    T* value = value_.load(std::memory_order_acquire);
    if (!value) {
      value = factory_();
      value_.store(value, std::memory_order_release);
    }
    return *value;
  }

  std::atomic<T*> value_{nullptr};
  std::mutex creation_;
  Factory factory_;
};

template <typename T>
T* make_default() {
  return new T();
}

}  // namespace corvelant
