#include "backend/client/store_and_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "backend/archive/unpack.h"
#include "src/util/error.h"
#include "src/util/unique_fd.h"

namespace corvelant::client {
namespace {

namespace fs = std::filesystem;

// A temporary file in the system's temporary directory that has no name:
// nothing is left behind however the process ends.
UniqueFd unnamed_temporary_file() {
  const char* tmp = std::getenv("TMPDIR");
  std::string directory = tmp && *tmp ? tmp : "/tmp";
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // File systems without O_TMPFILE: a named file, unlinked at once.
  std::string path = directory + (directory.ends_with('/') ? "" : "/") + ".tmpXXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(errno, "Failed to create a temporary file");
  ::unlink(path.c_str());
  return UniqueFd(fd);
}

bool holds_a_report(const fs::path& directory) {
  std::error_code ec;
  return fs::exists(directory / "index.html", ec);
}

// Unpacks the archive into `directory` (made when missing); the directory
// used, or throws.
std::string unpack_into(int archive, const std::string& directory, const std::string& combo_key) {
  std::string target = free_report_directory(directory);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) throw Error("Failed to create report directory " + target + ": " + ec.message());
  if (::lseek(archive, 0, SEEK_SET) < 0) throw IoError::from_errno(errno);
  archive::unpack(combo_key, archive, target);
  return target;
}

std::string size_text(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "?";
  double mib = static_cast<double>(st.st_size) / (1 << 20);
  return mib >= 0.1 ? fmt::format("{:.1f} MiB", mib) : fmt::format("{} KiB", (st.st_size + 1023) / 1024);
}

}  // namespace

std::string free_report_directory(const std::string& directory) {
  if (!holds_a_report(directory)) return directory;
  std::string base = directory;
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  for (int n = 2;; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!holds_a_report(candidate)) return candidate;
  }
}

StoreOutcome store_and_upload_report(const std::shared_ptr<JobSession>& session, const ReportWriter& write_report,
                                     const StorePlan& plan, const std::string& combo_key,
                                     StoreProgress& progress) {
  StoreOutcome outcome;
  UniqueFd file = unnamed_temporary_file();
  {
    archive::ArchiverV1 archiver(file.get(), combo_key);
    write_report(archiver);
    archiver.finish();
  }
  auto store_locally = [&](const std::string& directory) {
    progress.set("Writing the report to " + directory);
    try {
      outcome.local_path = unpack_into(file.get(), directory, combo_key);
    } catch (const Error& e) {
      outcome.local_error = e.chain();
    }
  };
  if (plan.output_directory) store_locally(*plan.output_directory);

  if (session) {
    if (progress.upload_skipped()) {
      outcome.upload_error = "the upload was skipped";
    } else {
      progress.set("Uploading the report (" + size_text(file.get()) + ") to " + session->server_url());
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
