#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "backend/archive/archiver.h"
#include "memtrack/output_sink.h"
#include "backend/client/job_session.h"

namespace corvelant::client {

struct UploadResult {
  std::string download_key;
  std::string decryption_key;
};

// What became of a report: where it is on disk, whether it was uploaded,
// and why not when something failed. Nothing of it is lost silently.
struct StoreOutcome {
  std::optional<std::string> local_path;
  std::optional<UploadResult> upload;
  std::optional<std::string> local_error;
  std::optional<std::string> upload_error;
};

// Where the report goes.
struct StorePlan {
  // The output directory the user asked for.
  std::optional<std::string> output_directory;
  // Where a local copy goes when it would be nowhere else: no output
  // directory, or one that could not be claimed, and the report not uploaded (no session, a failure, a skip, or a service
  // that keeps no copy).
  std::optional<std::string> fallback_directory;
  std::chrono::milliseconds upload_limit{600'000};
};

// The state of a report being stored, shared with whoever waits for it: a
// line saying what is happening, and the switch that skips the upload.
class StoreProgress {
 public:
  void set(std::string what) {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
  }
  std::string what() const {
    std::lock_guard lock(mutex_);
    return what_;
  }
  void skip_upload() { skip_.store(true); }
  bool upload_skipped() const { return skip_.load(); }

 private:
  mutable std::mutex mutex_;
  std::string what_ = "Writing the report";
  std::atomic<bool> skip_{false};
};

using ReportWriter = std::function<void(memtrack::OutputSink& sink)>;

// Stores the report the writer writes. Without a session its files go
// straight into the output directory, or when that cannot be claimed the
// fallback directory. With one, the encrypted archive is built in an
// unnamed temporary file, the local copy (when there is an output directory)
// written beside it and put in place before the upload starts, so that
// whatever the upload does the report is on disk; the archive is uploaded
// (unless skipped), and unpacked into the fallback directory when the
// report would otherwise be nowhere. A directory that already holds a
// report is never written into: the report goes to the first free sibling
// "DIR-2", "DIR-3"..., claimed atomically (archive::ReportFolder). Throws
// only when the report or its archive cannot be built.
StoreOutcome store_and_upload_report(const std::shared_ptr<JobSession>& session, const ReportWriter& write_report,
                                     const StorePlan& plan, const std::string& combo_key,
                                     StoreProgress& progress);

}  // namespace corvelant::client
