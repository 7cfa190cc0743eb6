#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

// Calls into the Python launcher package (corvelant.api), each by running a
// short snippet with the GIL held.
namespace corvelant::job {

struct JobResult {
  std::chrono::system_clock::time_point start_time;
  std::optional<std::string> job_id;
  std::optional<std::string> download_key;
  std::optional<std::string> decryption_key;
  std::optional<std::string> report_path;
  uint64_t peak_memory_kb = 0;
  std::map<std::string, std::string> summary_inputs;  // report files the summary is made from
};

// _log_result(...); a Python error is logged ("Error logging result: ").
void log_success(const JobResult& result);
// _LOGGER.error(message); a Python error is logged likewise.
void log_error(const std::string& message);
// Registers the job's end (finish_job_at_exit) with atexit; throws Error
// when the snippet raises.
void register_shutdown_hook_for_process_mode();
// Multiple-jobs mode: at exit, a job the program left open is finished with
// a warning.
void register_shutdown_hook_for_multiple_jobs();

}  // namespace corvelant::job
