#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/util/unique_fd.h"

// Writing files under a root folder by relative names that may come from
// elsewhere (an archive's entries), without ever leaving the root.
namespace corvelant::archive {

// The components of a relative name; empty when the name is absolute or
// would climb out of the root.
std::vector<std::string> safe_components(const std::string& name);

// Walks from `root` through the first `depth` components, descriptor by
// descriptor, creating the folders that are missing, so no link anywhere
// under the root is followed. Throws IoError.
UniqueFd folder_under(int root, const std::vector<std::string>& parts, size_t depth);

// Creates (or truncates) the file the components name under `root`, never
// through a link, with its parent folders. Throws IoError.
UniqueFd create_file_under(int root, const std::vector<std::string>& parts);

}  // namespace corvelant::archive
