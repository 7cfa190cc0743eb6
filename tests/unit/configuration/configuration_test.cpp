/*
 * Checks how loading the configuration turns environment variables into either a top-level process
 * configuration or a child one, how an output folder is probed, and how credentials are parsed.
 * Tests set variables, call Configuration::load and then inspect process(), child() or
 * credentials(); the folder tests mostly call check_output_path directly. The environment is
 * shared by the whole test process and loading writes to it as well, so the fixture clears the
 * input variables and empties a scratch folder before each test.
 */
#include "src/configuration/configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "src/util/error.h"

namespace corvelant {
namespace {

namespace fs = std::filesystem;

class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"CORVELANT_SERVER", "CORVELANT_NO_REPORT", "CORVELANT_JOB_ID", "CORVELANT_OUTPUT_PATH",
                             "__CORVELANT_IPC_DIRECTORY", "CORVELANT_ACCESS_KEY", "CORVELANT_ACCESS_SECRET"}) {
      ::unsetenv(name);
    }
    // The name depends only on the process id, so tests run in one process reuse the same path.
    // Removing the tree first clears whatever an earlier test left behind.
    dir_ = fs::temp_directory_path() / ("corvelant-config-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ConfigurationTest, NoReportOnlyForExactlyOne) {
  struct Case {
    const char* value;
    bool generate_report;
  };
  // Only the whole string "1" turns the report off: "11" starts with it and "true" means much the
  // same, yet both still produce a report.
  for (Case c : {Case{"1", false}, Case{"true", true}, Case{"yes", true}, Case{"0", true}, Case{"11", true},
                 Case{nullptr, true}}) {
    // Each load publishes an IPC directory in the environment. Without the unset below, the second
    // round would load as a child and process() would be null.
    if (c.value) ::setenv("CORVELANT_NO_REPORT", c.value, 1);
    else ::unsetenv("CORVELANT_NO_REPORT");
    ::unsetenv("__CORVELANT_IPC_DIRECTORY");
    auto config = Configuration::load();
    ASSERT_NE(config->process(), nullptr);
    EXPECT_EQ(config->process()->generate_report, c.generate_report) << (c.value ? c.value : "unset");
  }
}

TEST_F(ConfigurationTest, TopLevelProcessOwnsAPrivateIpcDirectoryAndAdvertisesIt) {
  ::setenv("CORVELANT_JOB_ID", "nightly", 1);
  auto config = Configuration::load();
  ASSERT_NE(config->process(), nullptr);
  const auto& process = *config->process();
  EXPECT_EQ(process.server_url, DEFAULT_SERVER_URL);
  EXPECT_EQ(process.job_id, "nightly");
  EXPECT_FALSE(process.output_path);
  // This variable is what makes later processes load as children, so it has to name the very
  // directory this process owns.
  EXPECT_EQ(std::getenv("__CORVELANT_IPC_DIRECTORY"), process.ipc_directory);
  EXPECT_STREQ(std::getenv("CORVELANT_MODE"), "process");
  struct stat st;
  ASSERT_EQ(::stat(process.ipc_directory.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: everything for the owner, nothing
  // for the group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::path(process.ipc_directory).filename().string().starts_with(".tmp"));
}

TEST_F(ConfigurationTest, InheritedIpcDirectoryMakesAChildThatKeepsNoProcessFields) {
  ::setenv("__CORVELANT_IPC_DIRECTORY", "/some/dir", 1);
  ::setenv("CORVELANT_OUTPUT_PATH", (dir_ / "must-not-be-created" / "x").c_str(), 1);
  auto config = Configuration::load();
  ASSERT_NE(config->child(), nullptr);
  EXPECT_EQ(config->child()->ipc_directory, "/some/dir");
  // The sender can be taken once; the second call comes back empty.
  EXPECT_TRUE(config->child()->take_command_sender());
  EXPECT_FALSE(config->child()->take_command_sender());
  EXPECT_FALSE(config->child()->forwarding_done->load());
  EXPECT_FALSE(fs::exists(dir_ / "must-not-be-created"));
}

// The bytes 0xff and 0xfe never occur in valid UTF-8. Such a value does not make the process a
// child: it loads as a top-level process and picks a directory of its own.
TEST_F(ConfigurationTest, NonUtf8IpcDirectoryCountsAsUnset) {
  ::setenv("__CORVELANT_IPC_DIRECTORY", "/tmp/\xff\xfe", 1);
  auto config = Configuration::load();
  ASSERT_NE(config->process(), nullptr);
  EXPECT_NE(config->process()->ipc_directory, "/tmp/\xff\xfe");
}

TEST_F(ConfigurationTest, MissingNestedOutputDirectoryIsProbedThenRemovedWithItsParents) {
  std::string path = (dir_ / "a" / "b").string();
  ::setenv("CORVELANT_OUTPUT_PATH", path.c_str(), 1);
  auto config = Configuration::load();
  EXPECT_EQ(config->process()->output_path, path);
  // Neither a nor b existed before the load, so both must be gone again, while dir_, which was
  // already there, has to stay.
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(ConfigurationTest, ExistingTestFileIsOverwrittenAndDeleted) {
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the check starts.
  std::ofstream(dir_ / ".test") << "old";
  check_output_path(dir_.string());
  EXPECT_FALSE(fs::exists(dir_ / ".test"));
}

TEST_F(ConfigurationTest, OutputPathThatIsAFileIsRefused) {
  std::ofstream(dir_ / "file") << "x";
  std::string path = (dir_ / "file").string();
  // The error is caught by hand because its message, which must contain the path as given, is
  // compared too.
  try {
    check_output_path(path);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Output path " + path + " is a file, not a folder");
  }
}

// Runs started together in one folder check their own folders under a
// shared parent that none of them found: one run's clean-up must not fail
// because another run's folder is in the parent, or has just removed it.
TEST_F(ConfigurationTest, RunsStartedTogetherCheckTheirFoldersUnderOneNewParent) {
  constexpr int RUNS = 4;
  for (int round = 0; round < 200; ++round) {
    // A new name each round means the parent is missing every time, so all four threads may create
    // and remove it. The outcome depends on timing, hence the many rounds.
    const fs::path parent = dir_ / ("reports-" + std::to_string(round));
    std::atomic<int> failures{0};
    std::vector<std::thread> runs;
    for (int run = 0; run < RUNS; ++run) {
      // The loop variable is copied because it changes while the threads run; the rest can be
      // captured by reference since the threads are joined within the round. An exception leaving
      // the thread function would end the whole process, so an Error is counted instead.
      runs.emplace_back([&, run] {
        try {
          check_output_path((parent / ("job-" + std::to_string(run))).string());
        } catch (const Error&) {
          failures.fetch_add(1);
        }
      });
    }
    for (auto& t : runs) t.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round;
    for (int run = 0; run < RUNS; ++run) EXPECT_FALSE(fs::exists(parent / ("job-" + std::to_string(run))));
  }
}

TEST_F(ConfigurationTest, CredentialsTable) {
  struct Case {
    const char* key;
    const char* secret;
    const char* error;  // nullptr: success (or no credentials when both unset)
  };
  // The key is given in upper case and is expected back in lower case, so its text form is
  // normalised.
  const char* good_key = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const char* good_secret = "c2QomdN4YPJ5tQBu";  // "secret-bytes"
  // With one of the pair unset the error names the missing one, while leaving both unset is a
  // valid way to have no credentials.
  Case cases[] = {
      {nullptr, nullptr, nullptr},
      {good_key, nullptr, "You didn't set the CORVELANT_ACCESS_SECRET environment variable."},
      {nullptr, good_secret, "You didn't set the CORVELANT_ACCESS_KEY environment variable."},
      {"not-a-uuid", good_secret, "Failed to parse access key"},
      {good_key, "***", "Failed to parse access secret"},
      {good_key, good_secret, nullptr},
  };
  for (const Case& c : cases) {
    c.key ? ::setenv("CORVELANT_ACCESS_KEY", c.key, 1) : ::unsetenv("CORVELANT_ACCESS_KEY");
    c.secret ? ::setenv("CORVELANT_ACCESS_SECRET", c.secret, 1) : ::unsetenv("CORVELANT_ACCESS_SECRET");
    // Loading stays outside the try block: a malformed key or secret does not stop the load and
    // surfaces only when credentials() is called.
    auto config = Configuration::load();
    if (c.error) {
      try {
        config->credentials();
        // This records the failure without returning, so the remaining rows still run.
        ADD_FAILURE() << "expected " << c.error;
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), c.error);
      }
    } else if (!c.key) {
      EXPECT_FALSE(config->credentials());
    } else {
      auto creds = config->credentials();
      ASSERT_TRUE(creds);
      EXPECT_EQ(creds->access_key_text(), "0f8fad5b-d9cb-469f-a165-70867728950e");
      EXPECT_EQ(creds->access_secret, "secret-bytes");
      EXPECT_EQ(creds->access_secret_text(), good_secret);
    }
  }
}

}  // namespace
}  // namespace corvelant
