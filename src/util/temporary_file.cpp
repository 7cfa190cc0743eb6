/*
 * Opens an unlinked temporary file in the first directory that accepts both the file and a
 * 4096-byte test write. Candidates are tried in order, and a rejected descriptor closes itself as
 * the loop moves on.
 */
#include "src/util/temporary_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "src/util/error.h"

namespace corvelant {
namespace {

UniqueFd try_in(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // These two errors mean that O_TMPFILE is not supported (a kernel that does not know the flag
  // reports EISDIR). Others, such as EACCES, would stop a named file too.
  if (errno != EOPNOTSUPP && errno != EISDIR) return UniqueFd();
  // File systems without O_TMPFILE: a named file, unlinked at once.
  std::string path = directory + (directory.ends_with('/') ? "" : "/") + ".tmpXXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return UniqueFd();
  ::unlink(path.c_str());
  return UniqueFd(fd);
}

// Whether a small write fits: a full file system refuses it here, not in
// the middle of the report.
bool has_room(int fd) {
  char probe[4096] = {};
  // Truncating brings the length back to 0, and pwrite does not move the file offset, so the
  // caller starts at the beginning of an empty file.
  bool ok = ::pwrite(fd, probe, sizeof probe, 0) == static_cast<ssize_t>(sizeof probe) && ::ftruncate(fd, 0) == 0;
  return ok;
}

std::string existing_ancestor(std::string path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return {};
  // Climbs until a directory exists: /data/a/b with only /data present gives /data. The root is
  // its own parent, which ends the climb.
  while (!p.empty() && !fs::is_directory(p, ec)) {
    if (p == p.parent_path()) return {};
    p = p.parent_path();
  }
  return p.string();
}

}  // namespace

UniqueFd unnamed_temporary_file(const std::vector<std::string>& near) {
  std::vector<std::string> places;
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/') places.push_back(tmp);
  for (const auto& folder : near) {
    if (std::string place = existing_ancestor(folder); !place.empty()) places.push_back(place);
  }
  places.push_back("/tmp");
  places.push_back("/var/tmp");
  for (const auto& place : places) {
    if (UniqueFd fd = try_in(place); fd && has_room(fd.get())) return fd;
  }
  throw IoError::from_errno(errno ? errno : ENOSPC, "Failed to create a temporary file");
}

}  // namespace corvelant
