#pragma once

#include <utility>

namespace corvelant {

// Runs a rarely needed action out of line, so that the hot path calling it
// stays small.
template <typename F>
[[gnu::cold, gnu::noinline]] decltype(auto) cold(F&& action) {
  return std::forward<F>(action)();
}

// Runs an action that may fail out of line; any failure is caught, its
// payload discarded, and -1 returned.
template <typename F>
[[gnu::cold, gnu::noinline]] int cold_catching(F&& action) noexcept {
  try {
    return std::forward<F>(action)();
  } catch (...) {
    return -1;
  }
}

}  // namespace corvelant
