#include "backend/archive/report_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "backend/archive/paths_under.h"
#include "backend/archive/unpack.h"
#include "src/util/error.h"
#include "src/util/unique_fd.h"

namespace corvelant::archive {
namespace {

namespace fs = std::filesystem;

constexpr const char* INDEX = "index.html";
// The page while the rest is moved into place under it.
constexpr const char* PAGE_BEING_MOVED = ".corvelant-index.html";

// A claimed folder: its index.html was made by us, empty, until the report
// replaces it.
struct Claim {
  fs::path folder;
  // The folders the claim made, the claimed one first, then its parents.
  std::vector<fs::path> made;
};

// Removes the folders a claim made while they are empty: a run whose report
// could not be written leaves nothing behind.
void remove_made(const std::vector<fs::path>& made) {
  for (const auto& directory : made) {
    if (::rmdir(directory.c_str()) != 0 && errno != ENOENT) break;  // another run's is in it
  }
}

// Claims `folder` for a report; false when it holds one already (or another
// run claimed it first).
bool try_claim(const fs::path& folder, Claim& claim) {
  std::error_code ec;
  bool existed = fs::is_directory(folder, ec);
  // The folders this claim makes, deepest first: a claim that fails leaves
  // none of them behind.
  std::vector<fs::path> made;
  for (fs::path p = fs::absolute(folder, ec); !existed && !ec && !p.empty() && !fs::exists(p, ec);
       p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (!existed) {
    // A run starting in the same folder checks that it can write there by
    // making and removing the same parents: one of ours may go under us.
    for (int attempt = 0; attempt < 5; ++attempt) {
      ec.clear();
      if (fs::create_directories(folder, ec) || fs::is_directory(folder)) break;
    }
    if (!fs::is_directory(folder)) throw Error("Failed to create report directory " + folder.string() + ": " + ec.message());
  }
  int fd = ::open((folder / INDEX).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    const int error = errno;
    remove_made(made);
    throw IoError::from_errno(error, "Failed to write into report directory " + folder.string());
  }
  ::close(fd);
  claim.folder = folder;
  claim.made = std::move(made);
  return true;
}

Claim claim_free_folder(const std::string& wanted) {
  std::string base = wanted;
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  Claim claim;
  if (try_claim(base, claim)) return claim;
  for (int n = 2;; ++n) {
    if (try_claim(base + "-" + std::to_string(n), claim)) return claim;
  }
}

// Moves what `from` holds into `to`, entry by entry; a folder that exists
// in both is merged.
void move_into(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::path target = to / entry.path().filename();
    std::error_code ec;
    if (entry.is_directory() && fs::is_directory(target, ec)) {
      move_into(entry.path(), target);
      continue;
    }
    if (::rename(entry.path().c_str(), target.c_str()) != 0) {
      throw IoError::from_errno(errno, "Failed to move " + target.string() + " into place");
    }
  }
}

}  // namespace

ReportFolder::ReportFolder(const std::string& wanted) {
  Claim claim = claim_free_folder(wanted);
  folder_ = std::move(claim.folder);
  made_ = std::move(claim.made);
  try {
    std::string pattern = (folder_ / ".corvelant-unpacking-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw IoError::from_errno(errno, "Failed to write into " + folder_.string());
    staging_ = pattern;
    int fd = ::open(staging_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw IoError::from_errno(errno, "Failed to open " + staging_.string());
    staging_fd_.reset(fd);
  } catch (...) {
    give_back();
    throw;
  }
}

ReportFolder::~ReportFolder() {
  if (!committed_) give_back();
}

void ReportFolder::give_back() {
  std::error_code ec;
  if (!staging_.empty()) fs::remove_all(staging_, ec);
  ::unlink((folder_ / PAGE_BEING_MOVED).c_str());
  ::unlink((folder_ / INDEX).c_str());
  remove_made(made_);
}

void ReportFolder::add_file(const std::string& path, std::string_view bytes) {
  std::vector<std::string> parts = safe_components(path);
  if (parts.empty()) return;
  UniqueFd file = create_file_under(staging_fd_.get(), parts);
  write_all(file.get(), {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

void ReportFolder::commit() {
  try {
    struct stat index {};
    if (::lstat((staging_ / INDEX).c_str(), &index) != 0 || !S_ISREG(index.st_mode)) {
      throw Error("The archive holds no report (it has no index.html)");
    }
    // The page last: it replaces the claim once everything it shows is there.
    fs::path page = folder_ / PAGE_BEING_MOVED;
    if (::rename((staging_ / INDEX).c_str(), page.c_str()) != 0) throw IoError::from_errno(errno);
    move_into(staging_, folder_);
    if (::rename(page.c_str(), (folder_ / INDEX).c_str()) != 0) throw IoError::from_errno(errno);
  } catch (const Error&) {
    throw;  // the folder is given back as it is dropped
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  std::error_code ec;
  fs::remove_all(staging_, ec);
  committed_ = true;
}

std::string unpack_report(const std::string& combo_key, int input, const std::string& wanted) {
  ReportFolder folder(wanted);
  try {
    if (::lseek(input, 0, SEEK_SET) < 0) throw IoError::from_errno(errno);
    unpack(combo_key, input, folder.staging().string());
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  folder.commit();
  return folder.folder().string();
}

}  // namespace corvelant::archive
