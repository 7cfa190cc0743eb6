/*
 * Builds the process-wide configuration from environment variables and proves early that the
 * output folder can be used. Configuration::load() picks one of two modes: a process that finds an
 * inherited IPC directory becomes a child, while any other creates the directory and publishes it
 * in its environment for the processes it starts. configuration() gives access to the shared
 * instance, whose loader ends the process on an error. Credentials are not parsed by load() but by
 * the first credentials() call, which keeps the result.
 */
#include "src/configuration/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <sodium.h>

#include "backend/client/service_url.h"
#include "src/diagnostics/messages.h"
#include "src/ipc/ipc_directory.h"
#include "src/util/env.h"
#include "src/util/error.h"

namespace corvelant {
namespace {

// Hands over a raw pointer that the unique_ptr no longer owns. An Error ends the process with
// status 1, so code calling configuration() has no load failure to handle.
Configuration* load_or_exit() {
  try {
    return Configuration::load().release();
  } catch (const Error& e) {
    messages::say("Corvelant configuration error, exiting!\n" + e.message());
    std::exit(1);
  }
}

ProcessWide<Configuration> CONFIGURATION(&load_or_exit);

}  // namespace

// Uses the overload that reports through ec instead of throwing, and falls back to the path as
// given. The path need not exist.
std::string absolute_path(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.string();
}

void check_output_path(const std::string& path) {
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  // Only ENOENT means the folder is missing. After another failure, such as a parent that may not
  // be searched, its state is unknown, so the check stops.
  if (!exists && errno != ENOENT) throw Error("Couldn't check if output directory " + path + " exists");
  if (exists && !S_ISDIR(st.st_mode)) throw Error("Output path " + path + " is a file, not a folder");
  if (exists) {
    std::string test_file = (std::filesystem::path(path) / ".test").string();
    // Creating a file tests what a report will need; permission bits alone would not reveal a
    // read-only file system.
    int fd = ::open(test_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Error("Output directory " + path + " is not writable");
    ::close(fd);
    if (::unlink(test_file.c_str()) != 0) throw Error("Couldn't delete test file in output directory?!");
    return;
  }
  // Made to prove it can be, then removed with every parent the check made:
  // a run that writes no report leaves nothing behind.
  std::vector<std::filesystem::path> made;
  std::error_code ec;
  // Climbs from the path to the first folder that exists, so the list runs deepest first, the
  // order in which rmdir can empty it. If only /a exists, /a/b/c yields /a/b/c and then /a/b.
  for (auto p = std::filesystem::absolute(path, ec); !ec && !p.empty() && !std::filesystem::exists(p, ec);
       p = p.parent_path()) {
    made.push_back(p);
    // The root is its own parent, so without this the climb might not end.
    if (p == p.parent_path()) break;
  }
  // Runs started together in one folder make and remove the same parents
  // (./corvelant-reports): one may remove a parent another has just made.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ec.clear();
    // create_directories returns false without an error when the folder is already there;
    // is_directory then counts that as success.
    if (std::filesystem::create_directories(path, ec) || (!ec && std::filesystem::is_directory(path, ec))) break;
  }
  if (ec) throw Error("Could not create output directory " + path);
  for (const auto& directory : made) {
    // ENOENT is fine: another run may have removed the folder, or a trailing slash has put the
    // same folder in the list twice.
    if (::rmdir(directory.c_str()) == 0 || errno == ENOENT) continue;
    // Another run's folder is in it: that run removes it, or its report
    // goes there.
    if (errno == ENOTEMPTY || errno == EEXIST) break;
    throw Error("Couldn't clean up output directory");
  }
}

std::unique_ptr<Configuration> Configuration::load() {
  auto config = std::make_unique<Configuration>();
  std::string server_url = env::get("CORVELANT_SERVER").value_or(DEFAULT_SERVER_URL);
  bool generate_report = env::get("CORVELANT_NO_REPORT") != "1";
  // Shown, never used as a path: any bytes will do.
  std::optional<std::string> job_id = env::get_lossy("CORVELANT_JOB_ID");
  env::set("CORVELANT_MODE", "process");

  // The variable's presence alone selects child mode. The server address, report flag and job id
  // read above are not used here, and no IPC directory is created.
  if (auto inherited = env::get("__CORVELANT_IPC_DIRECTORY")) {
    auto& child = config->mode_.emplace<ChildProcessMode>();
    child.ipc_directory = *inherited;
    auto [sender, receiver] = make_channel<memory::TrackingCommand>();
    // Both channel ends are stored in optionals so that the take functions below can each give
    // theirs away once.
    child.command_sender.emplace(std::move(sender));
    child.command_receiver.emplace(std::move(receiver));
    return config;
  }

  ProcessMode process;
  // The address is checked only if at least one credential is set; without any, an unusual value
  // does not stop the run.
  if (env::get("CORVELANT_ACCESS_KEY") || env::get("CORVELANT_ACCESS_SECRET")) client::check_service_url(server_url);
  process.server_url = std::move(server_url);
  process.generate_report = generate_report;
  process.job_id = std::move(job_id);
  process.ipc_directory = ipc::create_private_ipc_directory();
  // Registered at once, before check_output_path() below can throw and end the run.
  ipc::remove_at_exit(process.ipc_directory);
  // From here on, a new load() in this process, or in one that inherits its environment, takes the
  // child branch above.
  env::set("__CORVELANT_IPC_DIRECTORY", process.ipc_directory);
  // Any byte string the shell can pass is a path; a relative one means
  // relative to where the run started, whatever the program does with its
  // working directory later.
  if (auto output = env::get_bytes("CORVELANT_OUTPUT_PATH"); output && !output->empty()) {
    check_output_path(*output);
    process.output_path = absolute_path(*output);
  }
  // Set by the launcher for this process alone.
  if (auto fallback = env::get_bytes("__CORVELANT_FALLBACK_OUTPUT_PATH")) {
    process.fallback_output_path = absolute_path(*fallback);
  }
  // The launcher's variables are removed once read; otherwise programs started by this process
  // would inherit them and take them for their own.
  env::remove("__CORVELANT_FALLBACK_OUTPUT_PATH");
  process.command = env::get("__CORVELANT_COMMAND");
  env::remove("__CORVELANT_COMMAND");
  process.job_name = env::get_lossy("__CORVELANT_JOB_NAME");
  env::remove("__CORVELANT_JOB_NAME");
  config->mode_.emplace<ProcessMode>(std::move(process));
  return config;
}

// The exchange leaves the optional empty, so the first caller gets the sender and later ones get
// nullopt. The lock keeps two threads from both taking it.
std::optional<Sender<memory::TrackingCommand>> ChildProcessMode::take_command_sender() {
  std::lock_guard lock(command_sender_mutex);
  return std::exchange(command_sender, std::nullopt);
}

std::optional<Receiver<memory::TrackingCommand>> ChildProcessMode::take_command_receiver() {
  std::lock_guard lock(command_receiver_mutex);
  return std::exchange(command_receiver, std::nullopt);
}

// credentials_ has two layers: an empty outer optional means nothing has been looked up yet, an
// empty inner one that neither variable was set. Both outcomes are kept, so later changes to the
// environment go unnoticed. A failure throws before anything is stored, so the next call tries
// again.
std::optional<ServiceCredentials> Configuration::credentials() {
  std::lock_guard lock(credentials_mutex_);
  if (credentials_) return *credentials_;
  auto key = env::get("CORVELANT_ACCESS_KEY");
  auto secret = env::get("CORVELANT_ACCESS_SECRET");
  if (!key && !secret) {
    credentials_.emplace(std::nullopt);
    return std::nullopt;
  }
  if (!key) throw Error("You didn't set the CORVELANT_ACCESS_KEY environment variable.");
  if (!secret) throw Error("You didn't set the CORVELANT_ACCESS_SECRET environment variable.");

  ServiceCredentials creds;
  // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens.
  if (key->size() != 36 || uuid_parse(key->c_str(), creds.access_key.data()) != 0) {
    throw Error("Failed to parse access key");
  }
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // large enough: 44 characters ending in one "=" decode to 32 bytes. The resize below cuts off
  // the rest.
  std::string decoded(secret->size(), '\0');
  size_t decoded_len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), secret->data(),
                        secret->size(), nullptr, &decoded_len, nullptr, sodium_base64_VARIANT_URLSAFE) != 0) {
    throw Error("Failed to parse access secret");
  }
  decoded.resize(decoded_len);
  creds.access_secret = std::move(decoded);
  credentials_.emplace(creds);
  return creds;
}

std::string ServiceCredentials::access_key_text() const {
  // 36 characters and the terminating NUL. The result is in lower case whatever case the variable
  // used.
  char text[37];
  uuid_unparse_lower(access_key.data(), text);
  return text;
}

std::string ServiceCredentials::access_secret_text() const {
  // The length includes the terminating NUL that libsodium writes: 32 bytes need 45, and 44
  // characters are returned.
  size_t len = sodium_base64_encoded_len(access_secret.size(), sodium_base64_VARIANT_URLSAFE);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(access_secret.data()),
                    access_secret.size(), sodium_base64_VARIANT_URLSAFE);
  out.resize(len - 1);  // drop the terminating NUL
  return out;
}

Configuration& configuration() { return CONFIGURATION.get(); }

void reinitialize_CONFIGURATION_static() { CONFIGURATION.reinitialize(); }

}  // namespace corvelant
