#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/client/job_session.h"
#include "src/memory/api/commands.h"
#include "src/performance/sampler.h"

// A job: the unit of profiling that gets one report.
namespace corvelant::job {

class CurrentJob : public memory::DumpTarget {
 public:
  CurrentJob(std::optional<std::string> job_id, std::optional<std::string> output_path,
             std::shared_ptr<client::JobSession> session);

  std::chrono::system_clock::time_point start_time() const { return start_time_; }
  const std::optional<std::string>& job_id() const { return job_id_; }
  void set_job_id(std::string id) { job_id_ = std::move(id); }
  const std::shared_ptr<client::JobSession>& session() const { return session_; }
  const std::string& combo_key() const { return combo_key_; }
  performance::PerformanceTracker& performance() { return *performance_; }

  // On the memory state thread: writes, stores and uploads the report, then
  // tells the launcher how it went.
  void upload_report(memory::TrackerState& state) override;

 private:
  std::chrono::system_clock::time_point start_time_;
  std::optional<std::string> job_id_;
  std::shared_ptr<client::JobSession> session_;
  std::optional<std::string> output_path_;
  std::unique_ptr<performance::PerformanceTracker> performance_;
  std::string combo_key_;
};

// The process's current job, if any; its lock is held only to test, take,
// store or read the job.
struct JobSlot {
  std::mutex mutex;
  std::shared_ptr<CurrentJob> job;
};

JobSlot& job_session();
void reinitialize_JOB_SESSION_static();

// Starts a job; throws Error with the user-facing message when it cannot.
void start_job(std::optional<std::string> job_id, std::optional<std::string> output_path);
// Finishes the running job (if any): stops its sampler, and in a top-level
// process that writes reports, has the state thread write and store the
// report while this thread waits with the GIL released.
void finish_job();
// Ends the running job (if any) without a report: the program never ran.
void discard_job();

}  // namespace corvelant::job
