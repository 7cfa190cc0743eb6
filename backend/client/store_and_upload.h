#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backend/archive/archiver.h"
#include "backend/client/job_session.h"

namespace corvelant::client {

struct UploadResult {
  std::string download_key;
  std::string decryption_key;
};

using ReportWriter = std::function<void(archive::Archiver& sink)>;

// Builds the encrypted archive in a temporary file from the report writer,
// uploads it when there is a session, and unpacks it into the output
// directory when there is one. A failed upload is returned at once (no
// local copy); a failed local copy is only logged. Returns the keys when an
// upload returned a download key.
std::optional<UploadResult> store_and_upload_report(const std::shared_ptr<JobSession>& session,
                                                    const ReportWriter& write_report, std::chrono::milliseconds limit,
                                                    const std::optional<std::string>& output_directory,
                                                    const std::string& combo_key);

}  // namespace corvelant::client
