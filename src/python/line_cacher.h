#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "memtrack/callstack.h"
#include "src/python/source_file.h"

namespace corvelant::python {

// Source lines as the interpreter's linecache module gives them. A report
// asks for thousands of lines from a few files: each file is read once and
// kept for the cacher's life; plain UTF-8 files are read directly, the rest
// through linecache under the GIL (taken unless the calling thread already
// holds it). Used by one thread.
class PythonLineCacher : public memtrack::LineCacher {
 public:
  std::optional<std::string> get_source_line(std::string_view filename, uint32_t line) const override;

 private:
  // The file's lines, none when it cannot be read.
  const SourceLines& lines_of(std::string_view filename) const;

  mutable std::unordered_map<std::string, SourceLines> files_;
};

}  // namespace corvelant::python
