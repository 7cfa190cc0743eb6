#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "src/memory/api/commands.h"
#include "src/util/channel.h"
#include "src/util/process_wide.h"

// What role this process plays and where its results go, decided once from
// the environment on first use.
namespace corvelant {

// The report service's API endpoint when CORVELANT_SERVER is unset.
inline constexpr const char* DEFAULT_SERVER_URL = "https://api.corvelant.dev";

struct ServiceCredentials {
  std::array<uint8_t, 16> access_key{};
  std::string access_secret;  // raw bytes

  // Canonical lower-case UUID text, 8-4-4-4-12.
  std::string access_key_text() const;
  // URL-safe base64 with padding.
  std::string access_secret_text() const;
};

// A top-level profiled process.
struct ProcessMode {
  bool generate_report = true;
  std::optional<std::string> output_path;
  // Where a report goes when it would otherwise be stored nowhere (no
  // output directory, and the upload failed or was skipped).
  std::optional<std::string> fallback_output_path;
  // What the run is called when the job has no id (the script's name).
  std::optional<std::string> job_name;
  // What the user typed, when a launcher stands between it and this process.
  std::optional<std::string> command;
  std::string server_url;
  std::optional<std::string> job_id;
  // The private directory holding the IPC socket, removed when this
  // process exits.
  std::string ipc_directory;
};

// A descendant of a profiled process: tracking data goes to the parent.
struct ChildProcessMode {
  std::string ipc_directory;
  std::mutex command_sender_mutex;
  std::optional<Sender<memory::TrackingCommand>> command_sender;
  std::mutex command_receiver_mutex;
  std::optional<Receiver<memory::TrackingCommand>> command_receiver;
  std::shared_ptr<std::atomic<bool>> forwarding_done = std::make_shared<std::atomic<bool>>(false);

  std::optional<Sender<memory::TrackingCommand>> take_command_sender();
  std::optional<Receiver<memory::TrackingCommand>> take_command_receiver();
};

class Configuration {
 public:
  using Mode = std::variant<ProcessMode, ChildProcessMode>;

  // Loads from the environment; throws Error with the user-facing message.
  static std::unique_ptr<Configuration> load();

  Mode& mode() { return mode_; }
  bool is_child() const { return std::holds_alternative<ChildProcessMode>(mode_); }
  ProcessMode* process() { return std::get_if<ProcessMode>(&mode_); }
  ChildProcessMode* child() { return std::get_if<ChildProcessMode>(&mode_); }

  // The service login, loaded on the first call and cached; throws Error
  // with the user-facing message when it is incomplete or malformed.
  std::optional<ServiceCredentials> credentials();

 private:
  Mode mode_;
  std::mutex credentials_mutex_;
  std::optional<std::optional<ServiceCredentials>> credentials_;
};

// The first access loads the configuration; a loading error prints
// "Corvelant configuration error, exiting!" and the message to standard
// error and exits with status 1.
Configuration& configuration();
// After fork without exec: the next access loads afresh from the environment.
void reinitialize_CONFIGURATION_static();

// `path` made absolute against the working directory now (unchanged when
// that cannot be told).
std::string absolute_path(const std::string& path);

// Step 8 of loading, exposed for tests: checks CORVELANT_OUTPUT_PATH's value.
void check_output_path(const std::string& path);

}  // namespace corvelant
