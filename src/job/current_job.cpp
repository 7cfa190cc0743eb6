#include "src/job/current_job.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "backend/archive/combo_key.h"
#include "backend/client/store_and_upload.h"
#include "src/configuration/configuration.h"
#include "src/diagnostics/logging.h"
#include "src/job/job_cpu_time.h"
#include "src/job/launcher_calls.h"
#include "src/job/termination.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/python/gil.h"
#include "src/python/termination_hooks.h"
#include "src/report/summary_inputs.h"
#include "src/report/system_info.h"
#include "src/report/write_report.h"
#include "src/util/descriptor_reserve.h"
#include "src/util/env.h"
#include "src/util/error.h"
#include "src/util/process_wide.h"

namespace corvelant::job {
namespace {

constexpr const char* LOG_TARGET = "corvelant::job";
constexpr std::chrono::milliseconds UPLOAD_LIMIT{600'000};
// Within the grace period batch schedulers give a terminated job.
constexpr std::chrono::milliseconds UPLOAD_LIMIT_WHEN_TERMINATED{15'000};

// The upload's limit; tests shorten it through a private variable.
std::chrono::milliseconds upload_limit(bool terminating) {
  std::chrono::milliseconds limit = terminating ? UPLOAD_LIMIT_WHEN_TERMINATED : UPLOAD_LIMIT;
  if (auto text = env::get("__CORVELANT_UPLOAD_LIMIT_MS")) {
    char* end = nullptr;
    long long ms = std::strtoll(text->c_str(), &end, 10);
    if (end != text->c_str() && *end == '\0' && ms > 0) limit = std::min(limit, std::chrono::milliseconds(ms));
  }
  return limit;
}

ProcessWide<JobSlot> JOB_SESSION(&make_default<JobSlot>);

// A job id as one safe path component.
std::string folder_name_for(const std::string& job_id) {
  std::string name;
  for (char c : job_id) {
    bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    name += plain ? c : '_';
  }
  if (name.empty() || name == "." || name == "..") name = "job";
  return name;
}

}  // namespace

JobSlot& job_session() { return JOB_SESSION.get(); }
void reinitialize_JOB_SESSION_static() { JOB_SESSION.reinitialize(); }

CurrentJob::CurrentJob(std::optional<std::string> job_id, std::optional<std::string> output_path,
                       std::optional<std::string> fallback_path, std::shared_ptr<client::JobSession> session)
    : start_time_(std::chrono::system_clock::now()),
      cpu_seconds_at_start_(process_cpu_seconds()),
      job_id_(std::move(job_id)),
      session_(std::move(session)),
      output_path_(std::move(output_path)),
      fallback_path_(std::move(fallback_path)),
      performance_(std::make_unique<performance::PerformanceTracker>()),
      combo_key_(archive::generate_combo_key()) {}

void CurrentJob::add_cluster_part(report::ClusterPart part) {
  std::lock_guard lock(cluster_parts_mutex_);
  cluster_parts_.push_back(std::move(part));
}

void CurrentJob::mark_finished() {
  finish_time_ = std::chrono::system_clock::now();
  cpu_seconds_ = std::max(0.0, process_cpu_seconds() - cpu_seconds_at_start_);
}

void CurrentJob::upload_report(memory::TrackerState& state) {
  state.tracker.check_if_new_peak();
  const uint64_t peak_bytes = state.tracker.get_peak_allocated_bytes();
  // A job without an id is known by what it ran.
  const ProcessMode* mode = configuration().process();
  const std::string report_job_id = job_id_.value_or(mode && mode->job_name ? *mode->job_name : "unknown");
  const ProcessMode* process = configuration().process();
  const std::string command = process && process->command ? *process->command : report::command_line();
  if (!finish_time_) mark_finished();
  client::StorePlan plan{output_path_, fallback_path_, upload_limit(terminating_)};
  client::StoreOutcome outcome;
  report::SummaryInputs summary_inputs;
  std::vector<report::ClusterPart> cluster_parts;
  {
    std::lock_guard lock(cluster_parts_mutex_);
    cluster_parts = cluster_parts_;
  }
  try {
    outcome = client::store_and_upload_report(
        session_,
        [&](memtrack::OutputSink& sink) {
          report::SummaryInputsSink kept(sink, summary_inputs);
          report::write_report(state, *performance_, kept, report_job_id, command, start_time_,
                              *finish_time_, cpu_seconds_, cluster_parts);
        },
        plan, combo_key_, store_progress_);
  } catch (const Error& e) {
    log_error("Failed to generate or upload Corvelant report: " + e.chain());
    return;
  } catch (const std::exception& e) {
    log_error(std::string("Failed to generate or upload Corvelant report: ") + e.what());
    return;
  }
  if (outcome.local_error) {
    std::string hint;
    if (outcome.local_error->find("(os error 24)") != std::string::npos) {
      hint = "\nThe program held every descriptor its limit allows (ulimit -n); a higher limit leaves the report room.";
    }
    log_error("Failed to write report to disk: " + *outcome.local_error + hint);
  }
  if (session_ && outcome.upload_error) {
    log_error("The report was not uploaded: " + *outcome.upload_error +
              (outcome.local_path ? "\nIt is kept in " + *outcome.local_path : std::string()));
  }
  if (!outcome.local_path && !outcome.upload && (outcome.local_error || outcome.upload_error)) {
    log_error("No report was stored: see the errors above.");
  }
  JobResult result;
  result.start_time = start_time_;
  result.job_id = job_id_;
  if (outcome.upload) {
    result.download_key = outcome.upload->download_key;
    result.decryption_key = outcome.upload->decryption_key;
  }
  result.report_path = outcome.local_path;
  result.peak_memory_kb = peak_bytes >> 10;
  result.summary_inputs = std::move(summary_inputs);
  log_success(result);
}

void start_job(std::optional<std::string> job_id, std::optional<std::string> output_path, bool one_of_several) {
  memory::NoTracking guard;
  {
    std::lock_guard lock(job_session().mutex);
    if (job_session().job) throw Error("Can't start a job if a job is already running");
  }
  // Without the launcher nothing would be tracked nor written.
  if (!memory::update_state().is_tracking()) {
    throw Error(
        "Corvelant is not running in this process: start the program with "
        "`python3 -m corvelant run --multiple-jobs script.py` to use jobs");
  }
  Configuration& config = configuration();
  if (config.is_child()) throw Error("Can't a start a job in a child process");
  const std::string server_url = config.process()->server_url;
  // A job without its own output path goes into a folder of its own where
  // the run's reports go.
  if (one_of_several && !output_path && config.process()->output_path && job_id) {
    output_path = (std::filesystem::path(*config.process()->output_path) / folder_name_for(*job_id)).string();
  }
  try {
    memory::update_state().reset();
  } catch (...) {
  }
  std::shared_ptr<client::JobSession> session;
  if (auto credentials = config.credentials()) {
    try {
      session = client::JobSession::register_job(server_url, credentials->access_key_text(),
                                                 credentials->access_secret_text());
    } catch (const std::exception& e) {
      logging::error(LOG_TARGET, "Failed to register session: {}", e.what());
    }
  }
  // Where the report goes should it be stored nowhere else.
  std::optional<std::string> fallback = config.process()->fallback_output_path;
  if (fallback && one_of_several) {
    fallback = (std::filesystem::path(*fallback) / folder_name_for(job_id.value_or("job"))).string();
  }
  auto job = std::make_shared<CurrentJob>(std::move(job_id), std::move(output_path), std::move(fallback),
                                          std::move(session));
  logging::debug(LOG_TARGET, "Job started ({})", job->job_id().value_or("no id"));
  descriptor_reserve::hold();
  std::lock_guard lock(job_session().mutex);
  job_session().job = std::move(job);
}

namespace {

// Takes the running job out and stops its sampler. A job taken to be
// reported is marked as finishing in the same step, so a thread that comes
// to end the job meanwhile finds either the job or its report on the way,
// never neither.
std::shared_ptr<CurrentJob> take_job(bool to_report) {
  std::lock_guard lock(job_session().mutex);
  std::shared_ptr<CurrentJob> job = std::move(job_session().job);
  if (job && to_report) job_session().finishing = job;
  return job;
}

void stop_sampling(CurrentJob& job) {
  job.mark_finished();
  job.performance().stop();
  job.performance().join();
}

std::shared_ptr<CurrentJob> take_stopped_job(bool to_report) {
  std::shared_ptr<CurrentJob> job = take_job(to_report);
  if (job) stop_sampling(*job);
  return job;
}

void done_finishing(const std::shared_ptr<CurrentJob>& job) {
  {
    std::lock_guard lock(job_session().mutex);
    if (job_session().finishing == job) job_session().finishing.reset();
  }
  job_session().finished.notify_all();
}

// Writes the report of a job taken with take_stopped_job(true); true when
// Ctrl-C skipped its upload.
bool write_report_of(std::shared_ptr<CurrentJob> job) {
  logging::debug(LOG_TARGET, "Job finished ({})", job->job_id().value_or("no id"));
  ProcessMode* process = configuration().process();
  bool interrupted = false;
  if (process && process->generate_report) {
    // The program may hold every descriptor it may have by now.
    descriptor_reserve::release();
    try {
      // Ctrl-C skips the upload: on the main thread while the program runs,
      // or whenever it is pressed once the job ends at exit.
      interrupted = memory::update_state().dump(
          job, [] { return python::take_pending_interrupt() || InterruptsNoted::take_new_interrupt(); });
    } catch (const std::exception&) {
    }
    descriptor_reserve::hold();  // for the program's next job
  }
  done_finishing(job);
  return interrupted;
}

// Waits for the report another thread is writing, if any; false when none
// was on its way.
bool wait_for_report_on_its_way(bool skip_upload) {
  std::unique_lock lock(job_session().mutex);
  if (!job_session().finishing) return false;
  if (skip_upload) job_session().finishing->skip_upload();
  job_session().finished.wait(lock, [] { return !job_session().finishing; });
  return true;
}

}  // namespace

void discard_job() {
  memory::NoTracking guard;
  take_stopped_job(false);
}

bool finish_job() {
  memory::NoTracking guard;
  if (std::shared_ptr<CurrentJob> job = take_stopped_job(true)) return write_report_of(std::move(job));
  // Another thread is writing the report (the process is being terminated,
  // or is exiting): the caller goes on once it is written.
  wait_for_report_on_its_way(false);
  return false;
}

ReportOnTheWay finish_job_before_termination() {
  memory::NoTracking guard;
  bool parked = false;
  {
    std::unique_lock lock(job_session().mutex);
    if (job_session().job) {
      lock.unlock();
      // The main thread stops the next time it gets the GIL; what the job
      // still needs from Python (its cluster's parts) runs first, bounded,
      // with the threads it needs.
      python::park_the_main_thread();
      parked = true;
      python::run_before_termination_hooks();
    }
  }
  if (std::shared_ptr<CurrentJob> job = take_job(true)) {
    job->set_terminating();
    // The program's Python code stands still from here to the end: this
    // thread holds the GIL until the state thread takes it to write the
    // report, and the main thread stops for good the next time it gets it.
    // (Threads that finish a job wait without the GIL.)
    if (!parked) python::park_the_main_thread();
    python::take_gil_for_good();
    stop_sampling(*job);
    write_report_of(std::move(job));
    return ReportOnTheWay::WrittenHere;
  }
  // A report already on its way (the program was ending): it is kept, its
  // upload skipped.
  return wait_for_report_on_its_way(true) ? ReportOnTheWay::WrittenElsewhere : ReportOnTheWay::None;
}

bool has_job_or_report() {
  std::lock_guard lock(job_session().mutex);
  return job_session().job || job_session().finishing;
}

}  // namespace corvelant::job
