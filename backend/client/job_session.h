#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "backend/client/backoff.h"

// A job's session with the report service: registration in the background
// from the job's start, and the upload of its archive at the end.
namespace corvelant::client {

struct CreateJobResult {
  std::array<uint8_t, 16> id{};
  std::optional<std::string> download_key;

  std::string id_text() const;  // canonical lower-case UUID text
};

struct Unregistered {
  std::string why;
};
struct Registered {
  CreateJobResult result;
};
struct AuthorizationFailure {
  std::string why;
};
using JobRegistrationStatus = std::variant<Unregistered, Registered, AuthorizationFailure>;

std::string to_text(const JobRegistrationStatus& status);

// The waits and limits of the service conversation; the defaults are the
// real ones, tests shorten them.
struct ClientTimings {
  BackoffPolicy registration_backoff;
  // Before uploading, how often and how long to wait for registration.
  int registration_polls = 100;
  std::chrono::milliseconds registration_poll_interval{50};
  int upload_attempts = 5;
  std::chrono::milliseconds upload_retry_interval{50};
  std::chrono::milliseconds register_timeout{30'000};
  std::chrono::milliseconds upload_request_timeout{600'000};
  std::chrono::milliseconds log_waits_longer_than{500};
};

class JobSessionInner;

class JobSession {
 public:
  // How long closing waits for requests in flight to stop.
  static constexpr std::chrono::milliseconds CLOSING_LIMIT{3000};

  // Stops registration and any upload still running, and waits for them
  // (at most CLOSING_LIMIT); true when they all ended. The statuses stay
  // readable.
  bool close();
  ~JobSession() { close(); }
  JobSession(const JobSession&) = delete;
  JobSession& operator=(const JobSession&) = delete;

  // Starts registering in the background and returns at once. Throws Error
  // when the registration thread cannot be started.
  static std::shared_ptr<JobSession> register_job(std::string server_url, std::string access_key,
                                                  std::string access_secret, ClientTimings timings = {});

  JobRegistrationStatus registration_status() const;
  std::string upload_status() const;

  // Uploads the archive open at `archive` from an upload thread, waiting at
  // most `limit`, or until `skipped` says so; returns the service's download
  // key (possibly none). Throws Error with both status texts when the upload
  // fails, times out or is skipped.
  std::optional<std::string> upload(int archive, std::chrono::milliseconds limit,
                                    const std::function<bool()>& skipped);
  const std::string& server_url() const;

 private:
  explicit JobSession(std::shared_ptr<JobSessionInner> inner) : inner_(std::move(inner)) {}
  void in_background(const std::string& name, std::function<void()> work);
  std::shared_ptr<JobSessionInner> inner_;
};

}  // namespace corvelant::client
