/*
 * Registers a job with the report service on one background thread and sends its archive from
 * another, while callers read the progress as text. Both threads work on one JobSessionInner held
 * by shared pointer, so it outlives the JobSession that started them. The upload thread polls for
 * a registration for a limited time, posts the job's report, and passes its result through a
 * channel to the caller waiting in upload(). Closing sets one flag that cancels requests and ends
 * pauses, then waits for the count of running threads to reach zero.
 */
#include "backend/client/job_session.h"

#include <fcntl.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "backend/client/client_log.h"
#include "backend/client/http.h"
#include "src/util/channel.h"
#include "src/util/error.h"
#include "src/util/thread.h"
#include "src/util/unique_fd.h"
#include "src/util/untrusted_json.h"

namespace corvelant::client {
namespace {

// Far more than any answer of the service's.
constexpr size_t MOST_ANSWER_BYTES = 1 << 20;
constexpr const char* BAD_CREDENTIALS = "Make sure you're using the correct API key and secret.";

// Failures here are thrown without an HTTP status, so register_job treats a malformed answer like
// a transport failure and tries again.
CreateJobResult parse_create_job_result(const std::string& body) {
  auto parsed = untrusted_json::parse(body, MOST_ANSWER_BYTES);
  if (!parsed) throw HttpError(std::nullopt, "error decoding response body: not a JSON document of bounded size");
  nlohmann::json& json = *parsed;
  if (!json.is_object() || !json.contains("id") || !json["id"].is_string()) {
    throw HttpError(std::nullopt, "error decoding response body: missing field `id`");
  }
  CreateJobResult result;
  std::string id = json["id"].get<std::string>();
  // The length is checked on the std::string because uuid_parse stops at the first NUL: 36 valid
  // characters followed by a NUL and more text would otherwise pass.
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
  auto json = untrusted_json::parse(body, MOST_ANSWER_BYTES);
  if (json && (json->is_null() || json->is_string())) return;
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
  // std::get throws on any other alternative, so a new kind of status needs its own branch before
  // this line.
  return "authorization failure (" + std::get<AuthorizationFailure>(status).why + ")";
}

class JobSessionInner {
 public:
  JobSessionInner(std::string server_url, std::string key, std::string secret, ClientTimings timings)
      : server_url_(std::move(server_url)),
        credentials_{std::move(key), std::move(secret)},
        timings_(timings) {}

  // Runs on the registration thread. A failure is published through set_status before the wait
  // that follows it, so finish_job and the status texts see the latest reason while retries go on.
  void register_job() {
    Backoff backoff(timings_.registration_backoff);
    while (!finished_.load() && !closed_.load()) {
      try {
        std::string body = post(request(server_url_ + "/v1/jobs/create", timings_.register_timeout));
        set_status(Registered{parse_create_job_result(body)});
        return;
      } catch (const HttpError& e) {
        // Closing cancels the request, which also arrives here as an error; returning first keeps
        // the last real status readable.
        if (closed_.load()) return;
        if (e.status() == 401L) {
          set_status(AuthorizationFailure{BAD_CREDENTIALS});
        } else {
          set_status(Unregistered{e.chain()});
        }
        // A 404 ends registration at once, while a 503 or a failure without a status, such as a
        // time-out, goes on to the backoff.
        if (e.status() && *e.status() < 500) return;  // client errors are not retried
        auto wait = backoff.next();
        if (!wait) return;
        if (*wait > timings_.log_waits_longer_than) {
          log_error("=corvelant= Failed to register with the server: " + e.chain());
        }
        if (!pause(*wait)) return;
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
    // With the defaults this waits about 100 x 50 ms = 5 seconds at most. Registered and
    // AuthorizationFailure are final and end the loop at once; Unregistered may still change while
    // register_job retries.
    for (int i = 0; i < timings_.registration_polls && std::holds_alternative<Unregistered>(status); ++i) {
      if (!pause(timings_.registration_poll_interval)) throw Error("The upload was stopped.");
      status = registration_status();
    }
    if (const auto* u = std::get_if<Unregistered>(&status)) throw Error("Registration failed: " + u->why);
    if (const auto* a = std::get_if<AuthorizationFailure>(&status)) throw Error("Failed to authenticate: " + a->why);
    const CreateJobResult result = std::get<Registered>(status).result;

    set_upload_status("trying to upload");
    for (int attempt = 0; attempt < timings_.upload_attempts; ++attempt) {
      try {
        PostRequest upload =
            request(server_url_ + "/v1/jobs/" + result.id_text() + "/report", timings_.upload_request_timeout);
        // Without a download key the report request is still made, but it carries no archive.
        if (result.download_key) upload.body_file = archive;
        check_upload_answer(post(upload));
        return result.download_key;
      } catch (const HttpError& e) {
        log_error("=corvelant= Failed to finish the job: " + e.chain());
        set_upload_status(e.chain());
        // Client errors are retried here too, unlike in register_job. The pause also follows the
        // last attempt; a close during it leaves the loop early, and the throw below reports the
        // last stored error.
        if (!pause(timings_.upload_retry_interval)) break;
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

  // Background work counts itself so that closing can wait for it.
  void started_work() {
    std::lock_guard lock(work_mutex_);
    ++running_;
  }
  void ended_work() {
    std::lock_guard lock(work_mutex_);
    --running_;
    work_changed_.notify_all();
  }

  // Stops every request in flight and waits, at most `limit`, for the
  // session's threads to end: a request still running while the process
  // exits would meet the TLS library's exit-time cleanup.
  bool close(std::chrono::milliseconds limit) {
    std::unique_lock lock(work_mutex_);
    // Set while holding the mutex that pause() waits with, so a thread cannot test the flag, find
    // it false and then sleep through the notification.
    closed_.store(true);
    work_changed_.notify_all();
    // The wait releases the mutex, which lets ended_work lower the count. False means the limit
    // passed with threads still running; they keep their own share of this object.
    return work_changed_.wait_for(lock, limit, [&] { return running_ == 0; });
  }
  std::string upload_status() const {
    std::lock_guard lock(upload_status_mutex_);
    return upload_status_;
  }

 private:
  PostRequest request(std::string url, std::chrono::milliseconds timeout) const {
    // The request points at closed_ itself, so this object must live as long as the request; the
    // shared pointer captured by each background thread ensures that.
    return PostRequest{std::move(url), credentials_, timeout, {}, &closed_};
  }

  // Waits `duration`; false when the session was closed meanwhile.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(work_mutex_);
    // wait_for returns the predicate's value, so a wake-up from ended_work does not cut the pause
    // short. Nor does finished_: register_job notices it when it next tests its loop.
    return !work_changed_.wait_for(lock, duration, [&] { return closed_.load(); });
  }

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
  std::atomic<bool> closed_{false};
  std::mutex work_mutex_;
  std::condition_variable work_changed_;
  int running_ = 0;
};

std::shared_ptr<JobSession> JobSession::register_job(std::string server_url, std::string access_key,
                                                     std::string access_secret, ClientTimings timings) {
  auto inner = std::make_shared<JobSessionInner>(std::move(server_url), std::move(access_key),
                                                 std::move(access_secret), timings);
  std::shared_ptr<JobSession> session(new JobSession(inner));
  // The thread captures inner and not the session, so it does not keep the session alive, and the
  // session's destructor can still run and close it.
  session->in_background("corvelant-regist", [inner] { inner->register_job(); });
  return session;
}

bool JobSession::close() { return inner_->close(CLOSING_LIMIT); }

void JobSession::in_background(const std::string& name, std::function<void()> work) {
  // Counted before the thread starts, so a close() in between cannot see zero and return while the
  // thread is about to run; a failed start takes the count back below.
  inner_->started_work();
  try {
    spawn_detached(name, [inner = inner_, work = std::move(work)] {
      struct Ended {
        JobSessionInner& inner;
        ~Ended() { inner.ended_work(); }
      } ended{*inner};
      work();
    });
  } catch (...) {
    inner_->ended_work();
    throw;
  }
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
  in_background("corvelant-upload", [inner = inner_, file, sender = std::move(sender)]() mutable {
    try {
      sender.send(inner->finish_job(file->get()));
    } catch (const Error& e) {
      sender.send(e.chain());
    } catch (const std::exception& e) {
      // The explicit std::string selects the error alternative; a bare const char* would convert
      // equally well to either one.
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
    // Waking about every 50 ms lets skipped() be asked again; with 20 ms left the wait is 20 ms,
    // so it keeps to the deadline.
    RecvStatus got = receiver.recv_timeout(std::min(left, std::chrono::milliseconds(50)), outcome);
    if (got == RecvStatus::Value) break;
    if (got == RecvStatus::Disconnected) throw Error("The upload ended without an answer.\n" + statuses());
  }
  // The success alternative can itself hold no key, which is returned as such and is not an error
  // here.
  if (auto* key = std::get_if<std::optional<std::string>>(&*outcome)) return *key;
  throw Error("Error:\n" + std::get<std::string>(*outcome) + "\n\n.\n" + statuses());
}

}  // namespace corvelant::client
