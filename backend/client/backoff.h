#pragma once

#include <chrono>
#include <optional>
#include <random>

namespace corvelant::client {

struct BackoffPolicy {
  std::chrono::milliseconds initial_interval{50};
  double multiplier = 2.0;
  double randomization = 0.25;  // each wait within +-25% of the interval
  std::chrono::milliseconds max_interval{30'000};
  std::chrono::milliseconds max_elapsed{900'000};
};

// Exponential back-off with jitter, from the moment it is made.
class Backoff {
 public:
  explicit Backoff(BackoffPolicy policy);
  // The next wait; none once the budget since the start is used up.
  std::optional<std::chrono::milliseconds> next();

 private:
  BackoffPolicy policy_;
  double interval_ms_;
  std::chrono::steady_clock::time_point start_;
  std::mt19937_64 rng_;
};

}  // namespace corvelant::client
