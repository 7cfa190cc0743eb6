#pragma once

#include <string>
#include <string_view>

namespace memtrack {

// Where report files go, by path relative to the report directory. Failures
// are thrown.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void add_file(const std::string& path, std::string_view bytes) = 0;
};

}  // namespace memtrack
