/*
 * Gives out growing waits until the time budget is spent.
 */
#include "backend/client/backoff.h"

#include <algorithm>

namespace corvelant::client {

Backoff::Backoff(BackoffPolicy policy)
    : policy_(policy),
      interval_ms_(static_cast<double>(policy.initial_interval.count())),
      start_(std::chrono::steady_clock::now()),
      rng_(std::random_device{}()) {}

std::optional<std::chrono::milliseconds> Backoff::next() {
  if (std::chrono::steady_clock::now() - start_ >= policy_.max_elapsed) return std::nullopt;
  std::uniform_real_distribution<double> jitter(1 - policy_.randomization, 1 + policy_.randomization);
  auto wait = std::chrono::milliseconds(static_cast<long long>(interval_ms_ * jitter(rng_)));
  // Only the bare interval grows, so jitter never adds up: 50, 100, 200 ms by default, up to
  // 30,000. The jitter comes after the cap, so a wait may reach 37,500.
  interval_ms_ = std::min(interval_ms_ * policy_.multiplier, static_cast<double>(policy_.max_interval.count()));
  return wait;
}

}  // namespace corvelant::client
