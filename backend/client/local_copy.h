#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/archive/report_folder.h"
#include "backend/client/store_and_upload.h"
#include "memtrack/output_sink.h"

namespace corvelant::client {

// The report's copy on this machine, written as the report is made. Its
// failures are the outcome's, never the report writer's: the archive (and
// the summary) go on without it. With a fallback, a folder that cannot be
// claimed or fails part way (a full disk) hands over to it, with what it
// had written.
class LocalCopy : public memtrack::OutputSink {
 public:
  LocalCopy(StoreOutcome& outcome, StoreProgress& progress, std::optional<std::string> fallback = std::nullopt)
      : outcome_(outcome), progress_(progress), fallback_(std::move(fallback)) {}

  void claim(const std::string& directory);
  void add_file(const std::string& path, std::string_view bytes) override;
  // Moves the files into place; the outcome's local path once there.
  void commit();

 private:
  std::unique_ptr<archive::ReportFolder> open(const std::string& directory);
  // Runs `step`; false, its failure noted, when it throws.
  template <typename Step>
  bool tried(Step step);
  // A step that fails is tried again in the fallback, if any.
  template <typename Step>
  void attempt(Step step);
  void move_to(const std::string& directory);

  StoreOutcome& outcome_;
  StoreProgress& progress_;
  std::optional<std::string> fallback_;
  std::unique_ptr<archive::ReportFolder> folder_;
  // What the folder holds so far, for a fallback to take over.
  std::vector<std::string> written_;
};

}  // namespace corvelant::client
