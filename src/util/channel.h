#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>


namespace corvelant {

// A multi-producer, single-consumer channel.
//
// Senders are copied freely; the receiver sees the channel as closed once
// every sender is gone and the queue is drained. Sending fails once the
// receiver is gone. A channel has an optional capacity (sends beyond it
// fail instead of blocking).
//
// A value sent for prompt delivery wakes a waiting receiver. One sent for
// batched delivery does not, until BATCH values wait: the receiver picks
// them up at the latest PICKUP after they were queued (it never waits
// longer than that), so a stream of small messages costs no wake-up each.
namespace channel_detail {

inline constexpr size_t BATCH = 4096;
inline constexpr std::chrono::milliseconds PICKUP{20};

template <typename T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
  bool receiver_waiting = false;
  std::optional<size_t> capacity;

  void notify_locked(bool prompt = true) {
    if (!prompt && queue.size() < BATCH) return;
    if (receiver_waiting) ready.notify_one();
  }

  // Waits on the condition until there is something to take or `until`.
  template <typename Clock, typename Duration>
  bool wait_until_locked(std::unique_lock<std::mutex>& lock, std::chrono::time_point<Clock, Duration> until) {
    auto has_news = [&] { return !queue.empty() || senders == 0; };
    while (!has_news()) {
      auto now = Clock::now();
      if (now >= until) return false;
      receiver_waiting = true;
      ready.wait_until(lock, std::min<std::chrono::time_point<Clock, Duration>>(until, now + PICKUP));
      receiver_waiting = false;
    }
    return true;
  }
};

}  // namespace channel_detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { reset(); }

  enum class Delivery { Prompt, Batched };

  // Queues a value. Fails (returning false) when the receiver is gone or a
  // bounded channel is full; the value is then dropped.
  bool send(T value, Delivery delivery = Delivery::Prompt) {
    if (!shared_) return false;
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_alive) return false;
    if (shared_->capacity && shared_->queue.size() >= *shared_->capacity) return false;
    shared_->queue.push_back(std::move(value));
    shared_->notify_locked(delivery == Delivery::Prompt);
    return true;
  }

  bool is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return !shared_->receiver_alive;
  }

  void reset() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      if (--shared_->senders == 0) shared_->notify_locked();
    }
    shared_.reset();
  }

  explicit operator bool() const { return shared_ != nullptr; }

 private:
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

enum class RecvStatus { Value, Timeout, Disconnected };

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    shared_ = std::move(other.shared_);
    taken_ = std::move(other.taken_);
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until a value arrives; nullopt once every sender is gone and the
  // queue is empty.
  std::optional<T> recv() {
    if (!taken_.empty()) return pop_taken();
    std::unique_lock lock(shared_->mutex);
    shared_->wait_until_locked(lock, std::chrono::steady_clock::time_point::max());
    take_all_locked();
    lock.unlock();
    return pop_taken();
  }

  // Waits at most `timeout`; `out` receives the value on RecvStatus::Value.
  template <typename Rep, typename Period>
  RecvStatus recv_timeout(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
    if (taken_.empty()) {
      std::unique_lock lock(shared_->mutex);
      if (!shared_->wait_until_locked(lock, std::chrono::steady_clock::now() + timeout)) return RecvStatus::Timeout;
      take_all_locked();
    }
    out = pop_taken();
    return out ? RecvStatus::Value : RecvStatus::Disconnected;
  }

  // Never blocks: a value, or nullopt (with `closed` telling whether the
  // channel has ended).
  std::optional<T> try_recv(bool* closed = nullptr) {
    if (!taken_.empty()) {
      if (closed) *closed = false;
      return pop_taken();
    }
    std::lock_guard lock(shared_->mutex);
    take_all_locked();
    if (closed) *closed = taken_.empty() && shared_->senders == 0;
    return pop_taken();
  }

  void close() {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->queue);
    }
    taken_.clear();
    shared_.reset();
  }

  explicit operator bool() const { return shared_ != nullptr; }

 private:
  // The receiver takes everything queued at once, so that senders and the
  // receiver meet on the lock once per batch instead of once per value.
  void take_all_locked() {
    if (taken_.empty()) taken_.swap(shared_->queue);
  }

  std::optional<T> pop_taken() {
    if (taken_.empty()) return std::nullopt;
    T value = std::move(taken_.front());
    taken_.pop_front();
    return value;
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
  std::deque<T> taken_;  // taken from the queue, not yet handed out
};

struct ChannelOptions {
  std::optional<size_t> capacity;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(ChannelOptions options = {}) {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  shared->capacity = options.capacity;
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace corvelant
