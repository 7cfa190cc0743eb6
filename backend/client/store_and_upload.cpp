#include "backend/client/store_and_upload.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "backend/archive/unpack.h"
#include "backend/client/client_log.h"
#include "src/util/error.h"
#include "src/util/unique_fd.h"

namespace corvelant::client {
namespace {

// A named temporary file ".tmp" + 6 random characters in the system's
// temporary directory, removed when this goes out of scope.
class TemporaryFile {
 public:
  TemporaryFile() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp");
    if (path_.back() != '/') path_ += '/';
    path_ += ".tmpXXXXXX";
    int fd = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd < 0) throw IoError::from_errno(errno, "Failed to create a temporary file");
    fd_.reset(fd);
  }
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace

std::optional<UploadResult> store_and_upload_report(const std::shared_ptr<JobSession>& session,
                                                    const ReportWriter& write_report, std::chrono::milliseconds limit,
                                                    const std::optional<std::string>& output_directory,
                                                    const std::string& combo_key) {
  TemporaryFile file;
  {
    archive::ArchiverV1 archiver(file.fd(), combo_key);
    write_report(archiver);
    archiver.finish();
  }
  std::optional<std::string> download_key;
  if (session) download_key = session->upload(file.path(), limit);
  if (output_directory) {
    std::error_code ec;
    std::filesystem::create_directories(*output_directory, ec);
    if (ec) log_error("Failed to create report directory: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    try {
      if (::lseek(file.fd(), 0, SEEK_SET) < 0) throw IoError::from_errno(errno);
      archive::unpack(combo_key, file.fd(), *output_directory);
    } catch (const Error& e) {
      log_error("Failed to write report to disk: " + e.chain());
    }
  }
  if (session && download_key) return UploadResult{*download_key, combo_key};
  return std::nullopt;
}

}  // namespace corvelant::client
