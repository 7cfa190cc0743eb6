#include "backend/client/store_and_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "backend/archive/report_folder.h"
#include "backend/client/local_copy.h"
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
  // Sizes under 0.1 MiB are rounded up to whole KiB, so 1 byte shows as 1 KiB, while 1,572,864
  // bytes show as 1.5 MiB.
  return mib >= 0.1 ? fmt::format("{:.1f} MiB", mib) : fmt::format("{} KiB", (st.st_size + 1023) / 1024);
}

// Each file to the archive, then to the local copy.
class TeeSink : public memtrack::OutputSink {
 public:
  TeeSink(memtrack::OutputSink& first, memtrack::OutputSink& second) : first_(first), second_(second) {}
  void add_file(const std::string& path, std::string_view bytes) override {
    first_.add_file(path, bytes);
    second_.add_file(path, bytes);
  }

 private:
  memtrack::OutputSink& first_;
  memtrack::OutputSink& second_;
};

}  // namespace

StoreOutcome store_and_upload_report(const std::shared_ptr<JobSession>& session, const ReportWriter& write_report,
                                     const StorePlan& plan, const std::string& combo_key,
                                     StoreProgress& progress) {
  StoreOutcome outcome;
  if (!session) {
    // Nothing leaves the machine: the files go straight into their folder,
    // with no archive to build and unpack again.
    const auto& first = plan.output_directory ? plan.output_directory : plan.fallback_directory;
    LocalCopy local(outcome, progress, plan.output_directory ? plan.fallback_directory : std::nullopt);
    if (first) local.claim(*first);
    write_report(local);
    local.commit();
    return outcome;
  }
  LocalCopy local(outcome, progress);

  std::vector<std::string> near;
  for (const auto& folder : {plan.output_directory, plan.fallback_directory}) {
    if (folder) near.push_back(*folder);
  }
  UniqueFd file = unnamed_temporary_file(near);
  // The local copy is written as the archive is, and in place before the
  // upload starts, so that whatever the upload does the report is on disk.
  if (plan.output_directory) local.claim(*plan.output_directory);
  {
    archive::ArchiverV1 archiver(file.get(), combo_key);
    TeeSink both(archiver, local);
    write_report(both);
    archiver.finish();
  }
  local.commit();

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
  // Nowhere yet (no output directory, or it failed; the upload failed): the
  // report goes where it would have gone without credentials.
  if (!outcome.local_path && !outcome.upload && plan.fallback_directory) {
    progress.set("Writing the report to " + *plan.fallback_directory);
    try {
      outcome.local_path = archive::unpack_report(combo_key, file.get(), *plan.fallback_directory);
    } catch (const Error& e) {
      outcome.local_error = e.chain();
    }
  }
  return outcome;
}

}  // namespace corvelant::client
