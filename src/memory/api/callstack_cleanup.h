#pragma once

#include <functional>
#include <set>
#include <string>

#include "memtrack/callstack.h"
#include "memtrack/flamegraph/flamegraph.h"
#include "memtrack/util/hashing.h"
#include "src/native/linetable.h"

namespace corvelant::memory {

// Makes a raw call stack printable: drops the launcher's frames up to and
// including the program's entry point, any of the launcher's frames after it
// (an import hook, the jobs API, the exit handler) and of the library's own
// source snippets, the frames a child process of multiprocessing runs the
// program's function under, the frames above a notebook cell, and turns
// bytecode offsets into lines.
class CallstackCleanup : public memtrack::CallstackCleaner {
 public:
  // The function the launcher wraps the user's program in.
  static constexpr const char* ENTRYPOINT_FUNCTION = "__magic_corvelant_profile";
  // The function the launcher's own start runs in: a stack through it and
  // not through the entry point is the launcher's start or end, nothing of
  // the program's.
  static constexpr const char* LAUNCHER_FUNCTION = "__magic_corvelant_launcher";

  // Where the cleanup finds a function's file, to tell the launcher's own.
  using FileOf = std::function<const std::string*(memtrack::FunctionId)>;
  using FunctionOf = std::function<std::string_view(memtrack::FunctionId)>;
  explicit CallstackCleanup(FileOf file_of = {}, FunctionOf function_of = {});

  void insert_function_linetable(memtrack::FunctionId id, Linetable linetable) {
    linetables_[id] = std::move(linetable);
    lines_at_offsets_.clear();
  }
  // The entry point's file is in the launcher's package, "corvelant": every
  // function of a file in that directory is the launcher's.
  void insert_entrypoint_function(memtrack::FunctionId id, const std::string& filename);
  void insert_launcher_function(memtrack::FunctionId id) { launcher_starts_.insert(id); }

  // Files whose frames start the program's part of a stack: notebook cells
  // (a profiled cell's stacks start at the cell, not in the kernel).
  void set_entry_files(std::set<std::string> files) { entry_files_ = std::move(files); }

  memtrack::Callstack cleanup(const memtrack::Callstack& callstack) const override;
  // The line a function starts on; 0 when unknown.
  uint32_t first_line_of(memtrack::FunctionId id) const;

 private:
  bool is_launcher_function(memtrack::FunctionId id) const;
  bool is_in_entry_file(memtrack::FunctionId id) const;
  bool is_spawn_main(memtrack::FunctionId id) const;
  bool is_process_start_wrapper(memtrack::FunctionId id) const;

  FileOf file_of_;
  FunctionOf function_of_;
  std::string launcher_directory_;
  mutable memtrack::HashMap<memtrack::FunctionId, bool> launcher_functions_ =
      memtrack::random_hashmap<memtrack::FunctionId, bool>();
  mutable memtrack::HashMap<memtrack::FunctionId, bool> spawn_main_functions_ =
      memtrack::random_hashmap<memtrack::FunctionId, bool>();
  mutable memtrack::HashMap<memtrack::FunctionId, bool> process_start_wrappers_ =
      memtrack::random_hashmap<memtrack::FunctionId, bool>();
  memtrack::HashMap<memtrack::FunctionId, Linetable> linetables_ =
      memtrack::random_hashmap<memtrack::FunctionId, Linetable>();
  // Lines already read from the tables: a report's stacks share most frames.
  mutable memtrack::HashMap<memtrack::CallSiteId, uint32_t> lines_at_offsets_ =
      memtrack::random_hashmap<memtrack::CallSiteId, uint32_t>();
  memtrack::HashSet<memtrack::FunctionId> entrypoints_ = memtrack::random_hashset<memtrack::FunctionId>();
  memtrack::HashSet<memtrack::FunctionId> launcher_starts_ = memtrack::random_hashset<memtrack::FunctionId>();
  std::set<std::string> entry_files_;
};

}  // namespace corvelant::memory
