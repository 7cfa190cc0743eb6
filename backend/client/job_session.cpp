#include "backend/client/job_session.h"

#include <fcntl.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/client/client_log.h"
#include "backend/client/http.h"
#include "src/util/channel.h"
#include "src/util/error.h"
#include "src/util/thread.h"
#include "src/util/unique_fd.h"

namespace corvelant::client {
namespace {

constexpr const char* BAD_CREDENTIALS = "Make sure you're using the correct API key and secret.";

CreateJobResult parse_create_job_result(const std::string& body) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw HttpError(std::nullopt, std::string("error decoding response body: ") + e.what());
  }
  if (!json.is_object() || !json.contains("id") || !json["id"].is_string()) {
    throw HttpError(std::nullopt, "error decoding response body: missing field `id`");
  }
  CreateJobResult result;
  std::string id = json["id"].get<std::string>();
  if (id.size() != 36 || uuid_parse(id.c_str(), result.id.data()) != 0) {
    throw HttpError(std::nullopt, "error decoding response body: `id` is not a UUID");
  }
  if (json.contains("download_key") && !json["download_key"].is_null()) {
    if (!json["download_key"].is_string()) {
      throw HttpError(std::nullopt, "error decoding response body: `download_key` is not a string");
    }
    result.download_key = json["download_key"].get<std::string>();
  }
  return result;
}

// The upload answer must be JSON null or a string; its value is not used.
void check_upload_answer(const std::string& body) {
  try {
    auto json = nlohmann::json::parse(body);
    if (json.is_null() || json.is_string()) return;
  } catch (const nlohmann::json::exception&) {
  }
  throw HttpError(std::nullopt, "error decoding response body: expected null or a string");
}

}  // namespace

std::string CreateJobResult::id_text() const {
  char text[37];
  uuid_unparse_lower(id.data(), text);
  return text;
}

std::string to_text(const JobRegistrationStatus& status) {
  if (const auto* u = std::get_if<Unregistered>(&status)) return "unregistered (" + u->why + ")";
  if (const auto* r = std::get_if<Registered>(&status)) return "registered (id: " + r->result.id_text() + ")";
  return "authorization failure (" + std::get<AuthorizationFailure>(status).why + ")";
}

class JobSessionInner {
 public:
  JobSessionInner(std::string server_url, std::string key, std::string secret, ClientTimings timings)
      : server_url_(std::move(server_url)),
        credentials_{std::move(key), std::move(secret)},
        timings_(timings) {}

  void register_job() {
    Backoff backoff(timings_.registration_backoff);
    while (!finished_.load()) {
      try {
        std::string body = post({server_url_ + "/v1/jobs/create", credentials_, timings_.register_timeout, {}});
        set_status(Registered{parse_create_job_result(body)});
        return;
      } catch (const HttpError& e) {
        if (e.status() == 401L) {
          set_status(AuthorizationFailure{BAD_CREDENTIALS});
        } else {
          set_status(Unregistered{e.chain()});
        }
        if (e.status() && *e.status() < 500) return;  // client errors are not retried
        auto wait = backoff.next();
        if (!wait) return;
        if (*wait > timings_.log_waits_longer_than) {
          log_error("=corvelant= Failed to register with the server: " + e.chain());
        }
        std::this_thread::sleep_for(*wait);
      }
    }
  }

  // The upload thread's work; marks the session finished however it ends.
  std::optional<std::string> finish_job(int archive) {
    struct MarkFinished {
      std::atomic<bool>& flag;
      ~MarkFinished() { flag.store(true); }
    } mark{finished_};

    JobRegistrationStatus status = registration_status();
    for (int i = 0; i < timings_.registration_polls && std::holds_alternative<Unregistered>(status); ++i) {
      std::this_thread::sleep_for(timings_.registration_poll_interval);
      status = registration_status();
    }
    if (const auto* u = std::get_if<Unregistered>(&status)) throw Error("Registration failed: " + u->why);
    if (const auto* a = std::get_if<AuthorizationFailure>(&status)) throw Error("Failed to authenticate: " + a->why);
    const CreateJobResult result = std::get<Registered>(status).result;

    set_upload_status("trying to upload");
    for (int attempt = 0; attempt < timings_.upload_attempts; ++attempt) {
      try {
        PostRequest request{server_url_ + "/v1/jobs/" + result.id_text() + "/report", credentials_,
                            timings_.upload_request_timeout, {}};
        if (result.download_key) request.body_file = archive;
        check_upload_answer(post(request));
        return result.download_key;
      } catch (const HttpError& e) {
        log_error("=corvelant= Failed to finish the job: " + e.chain());
        set_upload_status(e.chain());
        std::this_thread::sleep_for(timings_.upload_retry_interval);
      }
    }
    throw Error("Failed to finish the job: " + upload_status());
  }

  JobRegistrationStatus registration_status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
  }
  const std::string& server_url() const { return server_url_; }
  // Nobody waits for the session any more: registration stops retrying.
  void abandon() { finished_.store(true); }
  std::string upload_status() const {
    std::lock_guard lock(upload_status_mutex_);
    return upload_status_;
  }

 private:
  void set_status(JobRegistrationStatus status) {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(status);
  }
  void set_upload_status(std::string text) {
    std::lock_guard lock(upload_status_mutex_);
    upload_status_ = std::move(text);
  }

  mutable std::mutex status_mutex_;
  JobRegistrationStatus status_ = Unregistered{""};
  mutable std::mutex upload_status_mutex_;
  std::string upload_status_ = "Not started, blocked on job registration.";
  const std::string server_url_;
  const Credentials credentials_;
  const ClientTimings timings_;
  std::atomic<bool> finished_{false};
};

std::shared_ptr<JobSession> JobSession::register_job(std::string server_url, std::string access_key,
                                                     std::string access_secret, ClientTimings timings) {
  auto inner = std::make_shared<JobSessionInner>(std::move(server_url), std::move(access_key),
                                                 std::move(access_secret), timings);
  spawn_detached("corvelant-regist", [inner] { inner->register_job(); });
  return std::shared_ptr<JobSession>(new JobSession(inner));
}

JobRegistrationStatus JobSession::registration_status() const { return inner_->registration_status(); }
std::string JobSession::upload_status() const { return inner_->upload_status(); }

const std::string& JobSession::server_url() const { return inner_->server_url(); }

std::optional<std::string> JobSession::upload(int archive, std::chrono::milliseconds limit,
                                              const std::function<bool()>& skipped) {
  using Outcome = std::variant<std::optional<std::string>, std::string>;  // download key, or the error
  auto [sender, receiver] = make_channel<Outcome>({.capacity = 1});
  // The upload thread keeps its own descriptor: it may outlive a skipped wait.
  auto file = std::make_shared<UniqueFd>(::fcntl(archive, F_DUPFD_CLOEXEC, 0));
  if (file->get() < 0) throw IoError::from_errno(errno, "Failed to open the report archive");
  spawn_detached("corvelant-upload", [inner = inner_, file, sender = std::move(sender)]() mutable {
    try {
      sender.send(inner->finish_job(file->get()));
    } catch (const Error& e) {
      sender.send(e.chain());
    } catch (const std::exception& e) {
      sender.send(std::string(e.what()));
    }
  });
  auto statuses = [&] {
    return "Registration status:\n" + to_text(registration_status()) + "\n\nUpload status:\n" + upload_status();
  };
  std::optional<Outcome> outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (skipped()) {
      inner_->abandon();
      throw Error("The upload was skipped.");
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      inner_->abandon();
      throw Error("Upload timed out.\n" + statuses());
    }
    RecvStatus got = receiver.recv_timeout(std::min(left, std::chrono::milliseconds(50)), outcome);
    if (got == RecvStatus::Value) break;
    if (got == RecvStatus::Disconnected) throw Error("The upload ended without an answer.\n" + statuses());
  }
  if (auto* key = std::get_if<std::optional<std::string>>(&*outcome)) return *key;
  throw Error("Error:\n" + std::get<std::string>(*outcome) + "\n\n.\n" + statuses());
}

}  // namespace corvelant::client
