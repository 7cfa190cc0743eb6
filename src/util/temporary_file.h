#pragma once

#include <string>
#include <vector>

#include "src/util/unique_fd.h"

namespace corvelant {

// A temporary file without a name: nothing is left behind however the
// process ends. Made in the first place that works of: $TMPDIR, the folders
// in `near` (or their nearest existing parent: the file system the result
// goes to), /tmp and /var/tmp; a TMPDIR that is missing, full, not a folder
// or relative does not lose the report. Throws IoError when none works.
UniqueFd unnamed_temporary_file(const std::vector<std::string>& near = {});

}  // namespace corvelant
