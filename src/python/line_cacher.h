#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "memtrack/callstack.h"

namespace corvelant::python {

// Source lines through the interpreter's linecache module. A report asks
// for thousands of lines from a few files: each file is read once, under
// the GIL (taken unless the calling thread already holds it), and kept for
// the cacher's life. Used by one thread.
class PythonLineCacher : public memtrack::LineCacher {
 public:
  std::optional<std::string> get_source_line(std::string_view filename, uint32_t line) const override;

 private:
  // The file's lines, none when it cannot be read.
  const std::vector<std::string>& lines_of(std::string_view filename) const;

  mutable std::unordered_map<std::string, std::vector<std::string>> files_;
};

}  // namespace corvelant::python
