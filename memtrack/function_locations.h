#pragma once

#include <memory>
#include <string_view>

namespace memtrack {

struct FunctionId;

struct FunctionLocation {
  std::string_view function;
  std::string_view filename;
  std::string_view display_filename;
};

// A consistent snapshot of function names and files, usable while the
// registry it came from goes on changing.
class ReadFunctionLocations {
 public:
  virtual ~ReadFunctionLocations() = default;
  // "UNKNOWN" for all three when the id is not registered.
  virtual FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const = 0;
};

class WriteFunctionLocations {
 public:
  virtual ~WriteFunctionLocations() = default;
  virtual std::unique_ptr<ReadFunctionLocations> to_reader() = 0;
};

}  // namespace memtrack
