#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/client/job_session.h"
#include "backend/client/store_and_upload.h"
#include "src/memory/api/commands.h"
#include "src/performance/sampler.h"
#include "src/report/cluster_parts.h"

// A job: the unit of profiling that gets one report.
namespace corvelant::job {

class CurrentJob : public memory::DumpTarget {
 public:
  CurrentJob(std::optional<std::string> job_id, std::optional<std::string> output_path,
             std::optional<std::string> fallback_path, std::shared_ptr<client::JobSession> session);

  std::chrono::system_clock::time_point start_time() const { return start_time_; }
  const std::optional<std::string>& job_id() const { return job_id_; }
  void set_job_id(std::string id) { job_id_ = std::move(id); }
  const std::shared_ptr<client::JobSession>& session() const { return session_; }
  const std::string& combo_key() const { return combo_key_; }
  performance::PerformanceTracker& performance() { return *performance_; }

  // On the memory state thread: writes, stores and uploads the report, then
  // tells the launcher how it went.
  void upload_report(memory::TrackerState& state) override;
  std::string progress() const override { return store_progress_.what(); }
  bool uploads() const override { return session_ != nullptr; }
  void skip_upload() override { store_progress_.skip_upload(); }
  // The job's end: its wall and CPU time stop counting here, not when the
  // report is written.
  void mark_finished();
  // The process is being terminated: the upload gets only a short while,
  // and nothing of the program runs while the report is written.
  void set_terminating() { terminating_ = true; }
  // A worker's part of the job, from a cluster the program used; merged
  // into the report.
  void add_cluster_part(report::ClusterPart part);
  bool stops_the_program() const override { return terminating_; }

 private:
  std::chrono::system_clock::time_point start_time_;
  double cpu_seconds_at_start_;
  std::optional<std::chrono::system_clock::time_point> finish_time_;
  double cpu_seconds_ = 0;
  std::optional<std::string> job_id_;
  std::shared_ptr<client::JobSession> session_;
  std::optional<std::string> output_path_;
  std::optional<std::string> fallback_path_;
  std::unique_ptr<performance::PerformanceTracker> performance_;
  std::string combo_key_;
  client::StoreProgress store_progress_;
  std::atomic<bool> terminating_{false};
  std::mutex cluster_parts_mutex_;
  std::vector<report::ClusterPart> cluster_parts_;
};

// The process's current job, if any; its lock is held only to test, take,
// store or read the job.
struct JobSlot {
  std::mutex mutex;
  std::shared_ptr<CurrentJob> job;
  // The job whose report is being written, and word of when it is done.
  std::shared_ptr<CurrentJob> finishing;
  std::condition_variable finished;
};

JobSlot& job_session();
void reinitialize_JOB_SESSION_static();

// Starts a job; throws Error with the user-facing message when it cannot.
// `one_of_several`: started through the jobs API, in a run that may have
// many, each with a folder of its own under the run's output.
void start_job(std::optional<std::string> job_id, std::optional<std::string> output_path, bool one_of_several);
// Finishes the running job (if any): stops its sampler, and in a top-level
// process that writes reports, has the state thread write and store the
// report while this thread waits with the GIL released. On the main thread,
// Ctrl-C during the wait skips the upload; true when it did.
// When another thread is writing the report already, waits for it.
bool finish_job();
// Finishes the running job (if any) for a process about to be terminated by
// a signal: the report is kept, the upload gets a short while. The program's
// Python code is held still while the report is written (its state thread
// keeps the GIL to the end). A report already on its way on another thread
// is waited for, its upload skipped.
enum class ReportOnTheWay { None, WrittenHere, WrittenElsewhere };
ReportOnTheWay finish_job_before_termination();
// Whether a job runs or its report is being written.
bool has_job_or_report();
// Ends the running job (if any) without a report: the program never ran.
void discard_job();

}  // namespace corvelant::job
