/*
 * Turns a relative name into components and walks them from a root descriptor with openat, one at
 * a time, so a link met below the root makes the open fail. Callers pass the list from
 * safe_components to the two functions that create folders and files.
 */
#include "backend/archive/paths_under.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/util/error.h"

namespace corvelant::archive {
namespace {

// Opens (creating it when missing) the folder `name` inside `parent`, never
// following a symbolic link.
UniqueFd open_folder_at(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    throw IoError::from_errno(errno, "Failed to create directory " + name);
  }
  // mkdirat also reports EEXIST for a file or a link; O_DIRECTORY and O_NOFOLLOW make this open
  // refuse both.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(errno, "Failed to open directory " + name);
  return UniqueFd(fd);
}

}  // namespace

// "a//./b/" gives {"a", "b"}; "a/../b" gives an empty list, though it would stay inside.
std::vector<std::string> safe_components(const std::string& name) {
  std::vector<std::string> parts;
  if (name.empty() || name.front() == '/') return {};
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(start, slash - start);
    if (part == "..") return {};
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  return parts;
}

UniqueFd folder_under(int root, const std::vector<std::string>& parts, size_t depth) {
  // A duplicate, so that replacing `current` leaves the caller's root open.
  UniqueFd current(::dup(root));
  if (!current) throw IoError::from_errno(errno, "Failed to open the destination");
  for (size_t i = 0; i < depth; ++i) current = open_folder_at(current.get(), parts[i]);
  return current;
}

// `parts` must not be empty: size() - 1 would wrap around.
UniqueFd create_file_under(int root, const std::vector<std::string>& parts) {
  UniqueFd parent = folder_under(root, parts, parts.size() - 1);
  int fd = ::openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw IoError::from_errno(errno, "Failed to create " + parts.back());
  return UniqueFd(fd);
}

}  // namespace corvelant::archive
