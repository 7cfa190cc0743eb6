#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "memtrack/callstack.h"
#include "memtrack/function_locations.h"
#include "memtrack/util/hashing.h"

namespace corvelant::memory {

using FunctionMap = memtrack::HashMap<memtrack::FunctionId, std::pair<std::string, std::string>>;

// A snapshot of the function registry for one report, with the names
// Jupyter shows for its cells.
class FunctionLocationsReader : public memtrack::ReadFunctionLocations {
 public:
  FunctionLocationsReader(std::shared_ptr<const FunctionMap> functions,
                          std::unordered_map<std::string, std::string> display_names)
      : functions_(std::move(functions)), display_names_(std::move(display_names)) {}

  memtrack::FunctionLocation get_function_and_filename_and_display_filename(memtrack::FunctionId id) const override;
  // The files shown under another name: notebook cells.
  std::set<std::string> renamed_files() const;

 private:
  std::shared_ptr<const FunctionMap> functions_;
  std::unordered_map<std::string, std::string> display_names_;
};

// The state thread's registry of function names and files, filled by the
// registrations sent as stacks meet new functions. Snapshots are a handle copy: the map
// is shared until the next registration after a snapshot copies it.
class HashingFunctionLocations : public memtrack::WriteFunctionLocations {
 public:
  HashingFunctionLocations() : functions_(std::make_shared<FunctionMap>(memtrack::random_hashmap<memtrack::FunctionId, std::pair<std::string, std::string>>())) {}

  void add_function(memtrack::FunctionId id, std::string filename, std::string function);
  // The file a function was registered with; nullptr when it was not.
  const std::string* filename_of(memtrack::FunctionId id) const;
  // A function's name; empty when it was not registered.
  std::string_view function_of(memtrack::FunctionId id) const;
  // Snapshots the names and asks the interpreter (under the GIL) for
  // Jupyter's display names of the files.
  std::unique_ptr<memtrack::ReadFunctionLocations> to_reader() override { return snapshot(); }
  std::unique_ptr<FunctionLocationsReader> snapshot();

 private:
  std::shared_ptr<FunctionMap> functions_;
};

// Asks Jupyter, when running in a kernel, for the names it shows for these
// files; empty elsewhere or on any Python error (which is logged).
std::unordered_map<std::string, std::string> jupyter_display_names(const std::vector<std::string>& files);

}  // namespace corvelant::memory
