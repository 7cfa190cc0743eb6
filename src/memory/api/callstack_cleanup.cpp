/*
 * Turns a raw stack, outermost call first, into the frames a report shows. cleanup cuts frames off
 * the front in a fixed order, each cut working on what the one before has left, and replaces
 * bytecode offsets with lines at the end. What it learns about launcher and multiprocessing
 * functions through the two callbacks is kept by id in mutable maps. Those are written from const
 * methods without a lock here, so two threads must not clean with one object at once.
 */
#include "src/memory/api/callstack_cleanup.h"

#include <algorithm>

#include "src/python/snippet.h"
#include "src/util/own_location.h"

namespace corvelant::memory {

CallstackCleanup::CallstackCleanup(FileOf file_of, FunctionOf function_of)
    : file_of_(std::move(file_of)), function_of_(std::move(function_of)) {
  // The program runs in a frame with no caller, so the entry point is
  // rarely seen in a stack to tell the launcher's folder.
  std::string folder = folder_of_this_library();
  // The directory keeps its closing slash, here and in insert_entrypoint_function, because
  // is_launcher_function compares it as a prefix. Any other folder leaves it empty until an entry
  // point tells it.
  if (folder.ends_with("/corvelant/")) launcher_directory_ = std::move(folder);
}

void CallstackCleanup::insert_entrypoint_function(memtrack::FunctionId id, const std::string& filename) {
  entrypoints_.insert(id);
  // The launcher package's own directory, "corvelant".
  size_t slash = filename.rfind('/');
  // For "/opt/corvelant/main.py" the last slash is at 14, and the first 15 characters,
  // "/opt/corvelant/", become the directory. A file elsewhere leaves it as it was.
  if (slash != std::string::npos && std::string_view(filename).substr(0, slash + 1).ends_with("/corvelant/")) {
    launcher_directory_ = filename.substr(0, slash + 1);
  }
  // Answers kept so far were given for the old directory.
  launcher_functions_.clear();
}

bool CallstackCleanup::is_launcher_function(memtrack::FunctionId id) const {
  if (!file_of_) return false;
  auto [it, inserted] = launcher_functions_.try_emplace(id, false);
  if (inserted) {
    const std::string* file = file_of_(id);
    // By directory, only files directly in it count: "/opt/corvelant/run.py" does,
    // "/opt/corvelant/sub/run.py" does not. The empty check is needed because every path starts
    // with an empty prefix.
    it->second = file && ((!launcher_directory_.empty() && file->starts_with(launcher_directory_) &&
                           file->find('/', launcher_directory_.size()) == std::string::npos) ||
                          *file == python::SNIPPET_FILE);
  }
  return it->second;
}

bool CallstackCleanup::is_spawn_main(memtrack::FunctionId id) const {
  if (!file_of_) return false;
  auto [it, inserted] = spawn_main_functions_.try_emplace(id, false);
  if (inserted) {
    const std::string* file = file_of_(id);
    it->second = file && file->ends_with("/multiprocessing/spawn.py") && function_of_ && function_of_(id) == "spawn_main";
  }
  return it->second;
}

bool CallstackCleanup::is_process_start_wrapper(memtrack::FunctionId id) const {
  if (!file_of_ || !function_of_) return false;
  auto [it, inserted] = process_start_wrappers_.try_emplace(id, false);
  if (inserted) {
    // What multiprocessing and concurrent.futures run between a child's
    // start and the function the program gave them.
    static constexpr std::pair<std::string_view, std::string_view> WRAPPERS[] = {
        {"/multiprocessing/popen_fork.py", "Popen._launch"},
        {"/multiprocessing/spawn.py", "spawn_main"},
        {"/multiprocessing/spawn.py", "_main"},
        {"/multiprocessing/forkserver.py", "main"},
        {"/multiprocessing/forkserver.py", "_serve_one"},
        {"/multiprocessing/process.py", "BaseProcess._bootstrap"},
        {"/multiprocessing/process.py", "BaseProcess.run"},
        {"/multiprocessing/pool.py", "worker"},
        {"/multiprocessing/pool.py", "mapstar"},
        {"/multiprocessing/pool.py", "starmapstar"},
        {"/concurrent/futures/process.py", "_process_worker"},
        {"/concurrent/futures/process.py", "_process_chunk"},
        {"/concurrent/futures/process.py", "_process_chunk.<listcomp>"}};
    const std::string* file = file_of_(id);
    if (file) {
      std::string_view function = function_of_(id);
      // The path is compared by its ending, wherever Python is installed, and the name in full, so
      // a program's own "worker" in another file is no wrapper.
      it->second = std::any_of(std::begin(WRAPPERS), std::end(WRAPPERS), [&](const auto& wrapper) {
        return file->ends_with(wrapper.first) && function == wrapper.second;
      });
    }
  }
  return it->second;
}

bool CallstackCleanup::is_in_entry_file(memtrack::FunctionId id) const {
  if (entry_files_.empty() || !file_of_) return false;
  const std::string* file = file_of_(id);
  return file && entry_files_.count(*file);
}

uint32_t CallstackCleanup::first_line_of(memtrack::FunctionId id) const {
  auto table = linetables_.find(id);
  return table == linetables_.end() ? 0 : static_cast<uint32_t>(std::max(table->second.first_line(), 0));
}

memtrack::Callstack CallstackCleanup::cleanup(const memtrack::Callstack& callstack) const {
  std::vector<memtrack::CallSiteId> calls = callstack.to_vec();
  // The first entry point sets the cut: [launcher, entry, main, f] becomes [main, f]. One further
  // in is taken out by the erase_if below.
  auto entry = std::find_if(calls.begin(), calls.end(),
                            [&](const memtrack::CallSiteId& call) { return entrypoints_.count(call.function) > 0; });
  if (entry != calls.end()) {
    calls.erase(calls.begin(), entry + 1);
  } else if (std::any_of(calls.begin(), calls.end(),
                         [&](const memtrack::CallSiteId& call) { return launcher_starts_.count(call.function) > 0; })) {
    return {};  // the launcher starting or ending: no code of the program's
  }
  std::erase_if(calls, [&](const memtrack::CallSiteId& call) {
    return entrypoints_.count(call.function) > 0 || is_launcher_function(call.function);
  });
  // A spawned multiprocessing child runs the program's work under the
  // command multiprocessing gave it ("<string>"): its stacks start where
  // multiprocessing takes over, as a forked child's start at the fork.
  auto spawned = std::find_if(calls.begin(), calls.end(), [&](const memtrack::CallSiteId& call) { return is_spawn_main(call.function); });
  // spawn_main itself stays for now: it is among the wrappers dropped next. The command's frame
  // above it is not, and would end that search at once.
  if (spawned != calls.end()) calls.erase(calls.begin(), spawned);
  // A child's stacks start where the program's code does; one waiting for
  // work keeps the frame it waits in.
  auto program = std::find_if(calls.begin(), calls.end(),
                              [&](const memtrack::CallSiteId& call) { return !is_process_start_wrapper(call.function); });
  // [spawn_main, _main, work] becomes [work]. When all frames are wrappers, as in
  // [BaseProcess.run, worker], the last one stays. For an empty list program equals begin, so
  // program - 1 is not formed.
  if (program != calls.begin()) calls.erase(calls.begin(), program == calls.end() ? program - 1 : program);
  if (!entry_files_.empty()) {
    auto cell = std::find_if(calls.begin(), calls.end(),
                             [&](const memtrack::CallSiteId& call) { return is_in_entry_file(call.function); });
    if (cell != calls.end()) calls.erase(calls.begin(), cell);
  }
  for (auto& call : calls) {
    if (!call.line_number.is_bytecode_index()) continue;
    // The key is copied with its offset before the line overwrites it below. A function without a
    // table, an offset without a line and a negative line give 0, which is kept until
    // insert_function_linetable clears the map.
    auto [known, added] = lines_at_offsets_.try_emplace(call, 0);
    if (added) {
      int32_t line = 0;
      auto table = linetables_.find(call.function);
      if (table != linetables_.end()) line = table->second.get_line_number(call.line_number.bytecode_offset()).value_or(0);
      known->second = static_cast<uint32_t>(std::max(line, 0));
    }
    call.line_number = memtrack::LineNumberInfo::line_number(known->second);
  }
  return memtrack::Callstack::from_vec(std::move(calls));
}

}  // namespace corvelant::memory
