#pragma once

#include "memtrack/callstack.h"

namespace corvelant::python {

// Source lines through the interpreter's linecache module, taking the GIL
// for each lookup unless the calling thread already holds it.
class PythonLineCacher : public memtrack::LineCacher {
 public:
  std::optional<std::string> get_source_line(std::string_view filename, uint32_t line) const override;
};

}  // namespace corvelant::python
