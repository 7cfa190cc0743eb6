#include "backend/client/store_and_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "backend/archive/report_folder.h"
#include "backend/client/service_url.h"
#include "src/util/error.h"
#include "src/util/temporary_file.h"
#include "src/util/unique_fd.h"

namespace corvelant::client {
namespace {

std::string size_text(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "?";
  double mib = static_cast<double>(st.st_size) / (1 << 20);
  return mib >= 0.1 ? fmt::format("{:.1f} MiB", mib) : fmt::format("{} KiB", (st.st_size + 1023) / 1024);
}

}  // namespace

StoreOutcome store_and_upload_report(const std::shared_ptr<JobSession>& session, const ReportWriter& write_report,
                                     const StorePlan& plan, const std::string& combo_key,
                                     StoreProgress& progress) {
  StoreOutcome outcome;
  std::vector<std::string> near;
  for (const auto& folder : {plan.output_directory, plan.fallback_directory}) {
    if (folder) near.push_back(*folder);
  }
  UniqueFd file = unnamed_temporary_file(near);
  {
    archive::ArchiverV1 archiver(file.get(), combo_key,
                                 session ? archive::ArchiveUse::Uploaded : archive::ArchiveUse::UnpackedHere);
    write_report(archiver);
    archiver.finish();
  }
  auto store_locally = [&](const std::string& directory) {
    progress.set("Writing the report to " + directory);
    try {
      outcome.local_path = archive::unpack_report(combo_key, file.get(), directory);
    } catch (const Error& e) {
      outcome.local_error = e.chain();
    }
  };
  if (plan.output_directory) store_locally(*plan.output_directory);

  if (session) {
    if (progress.upload_skipped()) {
      outcome.upload_error = "the upload was skipped";
    } else {
      progress.set("Uploading the report (" + size_text(file.get()) + ") to " + redacted_url(session->server_url()));
      try {
        auto download_key = session->upload(file.get(), plan.upload_limit, [&] { return progress.upload_skipped(); });
        if (download_key) {
          outcome.upload = UploadResult{*download_key, combo_key};
        } else {
          outcome.upload_error = "the service gave no download key, so it keeps no copy";
        }
      } catch (const Error& e) {
        outcome.upload_error = e.chain();
      }
    }
    // Nothing of the session may still be talking to the service when the
    // process goes on to exit.
    session->close();
  }
  // Nowhere yet (no output directory, or it failed; no upload): the report
  // goes where it would have gone without credentials.
  if (!outcome.local_path && !outcome.upload && plan.fallback_directory) store_locally(*plan.fallback_directory);
  return outcome;
}

}  // namespace corvelant::client
