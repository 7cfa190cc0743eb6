#pragma once

#include <optional>
#include <utility>

namespace corvelant {

// Runs an action exactly once when the guard goes out of scope, unless the
// action was taken out first with release().
template <typename F>
class DropGuard {
 public:
  explicit DropGuard(F action) : action_(std::move(action)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() {
    if (action_) (*action_)();
  }

  std::optional<F> release() { return std::exchange(action_, std::nullopt); }

 private:
  std::optional<F> action_;
};

}  // namespace corvelant
