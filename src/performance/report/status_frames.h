/*
 * Maps a thread's status to the text of the frame that shows it in the flame graphs. The texts are
 * compile-time constants, so the returned views stay valid for the whole run and nobody owns them.
 */
#pragma once

#include <string_view>

#include "src/performance/records.h"

// The extra frame every sample is drawn with, naming the thread's state.
namespace corvelant::performance {

inline constexpr std::string_view STATUS_RUNNING = "\u27A4 CPU \u27A4";
// Glyphs every Debian desktop has (DejaVu).
inline constexpr std::string_view STATUS_WAITING = "\u25F7 Waiting \u25F7";
inline constexpr std::string_view STATUS_UNINTERRUPTIBLE = "\u25F7 Uninterruptible wait \u25F7";
inline constexpr std::string_view STATUS_OTHER = "? Other ?";
inline constexpr std::string_view STATUS_WAITING_FOR_CPU = "\u21C4 Waiting for a CPU \u21C4";
inline constexpr std::string_view STATUS_UNSTARTED = "\u25B7 (Unstarted thread) \u25B7";
inline constexpr std::string_view STATUS_DEAD = "\u25AA (Finished thread) \u25AA";

// The switch has no default, which lets compilers warn when a new status is not handled.
inline std::string_view status_frame(ThreadStatus status) {
  switch (status) {
    case ThreadStatus::Running: return STATUS_RUNNING;
    case ThreadStatus::Waiting: return STATUS_WAITING;
    case ThreadStatus::Uninterruptible: return STATUS_UNINTERRUPTIBLE;
    case ThreadStatus::Other: return STATUS_OTHER;
    case ThreadStatus::WaitingForCpu: return STATUS_WAITING_FOR_CPU;
  }
  // Reached only by a value outside the listed statuses.
  return STATUS_OTHER;
}

}  // namespace corvelant::performance
