/*
 * Checks which log level applies to a target, what an internal failure sets in motion, and what
 * the logger really prints. The last two tests change state that outlives them in the process: the
 * failure reporter, the broken flag, the environment and the logger, which refuses a second setup.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/diagnostics/failure.h"
#include "src/diagnostics/logging.h"
#include "src/diagnostics/profiling_broken.h"
#include "src/memory/thread_state/thread_state.h"

namespace corvelant {
namespace {

using logging::Level;

TEST(LogLevels, RootIsForcedToWarnAndTargetsKeepTheirDirectives) {
  struct Case {
    const char* directives;
    const char* target;
    Level expected;
  };
  // A level without a target never lowers the root below Warn. The longest matching target wins,
  // and matching respects name boundaries, so corvelant::job does not cover corvelant::jobs. An
  // unknown level name falls back to Warn.
  Case cases[] = {
      {"debug", "corvelant::job", Level::Warn},
      {"trace", "anything", Level::Warn},
      {"corvelant::job=debug", "corvelant::job", Level::Debug},
      {"corvelant::job=debug", "corvelant::jobs", Level::Warn},
      {"corvelant=info", "corvelant::memory::api", Level::Info},
      {"corvelant=info,corvelant::memory=trace", "corvelant::memory::api", Level::Trace},
      {"corvelant=error,debug", "corvelant::fork", Level::Error},
      {"corvelant::job=nonsense", "corvelant::job", Level::Warn},
      {"", "corvelant_client", Level::Warn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logging::level_for_target(c.directives, c.target), c.expected) << c.directives << " / " << c.target;
  }
}

std::string reported;
void recording_reporter(std::string_view message) { reported = message; }

TEST(FailureHook, ChainsToThePreviousReporterAndSwitchesProfilingOff) {
  // The order matters: the recorder must already be in place when the hook is installed, or the
  // hook would have nothing of ours to chain to.
  set_failure_reporter(&recording_reporter);
  install_failure_hook();
  memory::enable_tracking_on_thread_start();
  // Tracking has to be on beforehand, otherwise the final check would prove nothing.
  ASSERT_TRUE(memory::should_track());
  EXPECT_THROW(internal_failure("unexpected state"), InternalFailure);
  EXPECT_EQ(reported, "unexpected state");
  EXPECT_TRUE(ProfilingBroken::is_broken());
  // The failing thread stays out of tracking for good.
  EXPECT_FALSE(memory::should_track());
}

TEST(Logging, GlobalDebugStillPrintsOnlyWarningsWhileATargetDirectivePrintsDebug) {
  ::setenv("SPDLOG_LEVEL", "debug,corvelant::job=debug", 1);
  logging::setup_logging();
  testing::internal::CaptureStderr();
  logging::debug("corvelant::memory::api", "hidden debug record");
  logging::debug("corvelant::job", "visible debug record");
  logging::error("corvelant::memory::api", "visible error {}", 7);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("hidden debug record"), std::string::npos);
  EXPECT_NE(out.find("[corvelant::job] [debug] visible debug record"), std::string::npos) << out;
  EXPECT_NE(out.find("[corvelant::memory::api] [error] visible error 7"), std::string::npos) << out;
  // Setup works once per process; a repeated call is an internal failure.
  EXPECT_THROW(logging::setup_logging(), InternalFailure);
}

}  // namespace
}  // namespace corvelant
