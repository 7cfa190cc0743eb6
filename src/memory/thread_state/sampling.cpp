// The rare part of the per-thread sampling decision: drawing distances to
// sample points and weighing the samples.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "src/memory/thread_state/thread_state.h"

namespace corvelant::memory {
namespace {

using namespace thread_state_detail;

constexpr double MEAN_DISTANCE = static_cast<double>(SAMPLING_THRESHOLD);
// Beyond any distance the exponential draw gives in practice.
constexpr uint64_t MAX_DISTANCE = uint64_t{1} << 40;

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Uniform in (0, 1]; the generator is seeded on first use from what tells
// threads and moments apart.
double uniform() {
  if (SAMPLING_RANDOM == 0) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t seed = static_cast<uint64_t>(::syscall(SYS_gettid)) * 0x2545f4914f6cdd1dull ^
                    static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 32) ^
                    reinterpret_cast<uintptr_t>(&SAMPLING_RANDOM);
    SAMPLING_RANDOM = seed | 1;
  }
  return static_cast<double>((splitmix64(SAMPLING_RANDOM) >> 11) + 1) * 0x1.0p-53;
}


// Stores the distance to the next point: capped in the word, the rest aside.
void set_distance(uint64_t word, uint64_t distance) {
  uint64_t countdown = std::min(distance, SAMPLING_THRESHOLD);
  THREAD_STATE = (word & 0xFFFFFFFFull) | (countdown << 32);
  SAMPLING_RESERVE = distance - countdown;
}

// The chance that `size` requested bytes hold at least one sample point.
double chance_of_a_point(uint64_t size) { return -std::expm1(-static_cast<double>(size) / MEAN_DISTANCE); }

}  // namespace

uint64_t draw_distance() noexcept {
  double distance = -std::log(uniform()) * MEAN_DISTANCE;
  return std::clamp<uint64_t>(static_cast<uint64_t>(distance), 1, MAX_DISTANCE);
}

uint64_t sampling_decision_slow(uint64_t size) noexcept {
  if (size >= SAMPLING_THRESHOLD) return size;
  const uint64_t word = THREAD_STATE;
  uint64_t distance = (word >> 32) + SAMPLING_RESERVE;
  if (distance == 0) distance = draw_distance();  // the thread's first request
  if (size < distance) {
    set_distance(word, distance - size);
    return 0;
  }
  // The distance after this request is a fresh draw: the process has no
  // memory.
  set_distance(word, draw_distance());
  return sample_weight(size);
}

uint64_t sample_weight(uint64_t size) noexcept {
  if (size >= SAMPLING_THRESHOLD) return size;
  return static_cast<uint64_t>(std::llround(static_cast<double>(std::max<uint64_t>(size, 1)) /
                                            chance_of_a_point(std::max<uint64_t>(size, 1))));
}

bool sample_survives_shrinking(uint64_t old_size, uint64_t new_size) noexcept {
  if (new_size >= SAMPLING_THRESHOLD) return true;
  double keep = old_size >= SAMPLING_THRESHOLD ? chance_of_a_point(new_size)
                                                : chance_of_a_point(new_size) / chance_of_a_point(old_size);
  return uniform() <= keep;
}

}  // namespace corvelant::memory
