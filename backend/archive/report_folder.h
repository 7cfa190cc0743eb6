#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "memtrack/output_sink.h"
#include "src/util/unique_fd.h"

// Where a report lands on disk. Reports never overwrite each other and
// never land half-written:
// - the folder is claimed atomically: the first of DIR, DIR-2, DIR-3, ...
//   that does not hold a report, by creating its index.html exclusively, so
//   runs that end at the same moment get folders of their own;
// - the files go into a hidden staging folder inside it and are moved into
//   place only once complete and known to hold a report; on any failure (a
//   full disk, a damaged archive) nothing of it remains.
namespace corvelant::archive {

class ReportFolder : public memtrack::OutputSink {
 public:
  // Claims the first free folder of `wanted` (made with its parents when
  // missing) and its staging folder. Throws Error, having removed what it made.
  explicit ReportFolder(const std::string& wanted);
  // Uncommitted, gives the folder back: nothing of it remains.
  ~ReportFolder() override;
  ReportFolder(const ReportFolder&) = delete;
  ReportFolder& operator=(const ReportFolder&) = delete;

  // Writes one file into the staging folder; throws IoError. A name that
  // would leave the folder is not written.
  void add_file(const std::string& path, std::string_view bytes) override;
  const std::filesystem::path& staging() const { return staging_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Moves the staged files into place, the page last; throws Error (the
  // folder is then given back) when they hold no index.html.
  void commit();

 private:
  void give_back();

  std::filesystem::path folder_;
  // The folders the claim made, the claimed one first, then its parents.
  std::vector<std::filesystem::path> made_;
  std::filesystem::path staging_;
  UniqueFd staging_fd_;
  bool committed_ = false;
};

// Unpacks the archive at `input` (decrypted with `combo_key`) into the
// first free folder of `wanted`. Returns the folder used; throws Error,
// having removed what it made.
std::string unpack_report(const std::string& combo_key, int input, const std::string& wanted);

}  // namespace corvelant::archive
