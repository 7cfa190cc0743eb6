#include "src/report/summary_tables.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "src/python/code_identity.h"
#include "src/report/code_kind.h"

namespace corvelant::report {
namespace {

// The import machinery's frame through which every import runs.
bool is_import(const memtrack::FunctionLocation& where) {
  return where.function == "_find_and_load" && where.filename == "<frozen importlib._bootstrap>";
}

std::string basename(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct Frame;
struct Import {
  size_t at;           // the first frame of the import machinery; the stack's size when none
  std::string module;  // the module imported there
};
Import import_in(const std::vector<Frame>& frames, size_t from = 0);

struct Frame {
  memtrack::FunctionLocation where;
  CodeKind kind;
  uint32_t line;
  memtrack::FunctionId id;
  bool generated = false;  // made at run time under the user's code
};

std::vector<Frame> frames_of(const memtrack::Callstack& stack, const memtrack::ReadFunctionLocations& functions) {
  std::vector<Frame> frames;
  frames.reserve(stack.calls().size());
  bool called_from_a_users_file = false;
  for (const auto& call : stack.calls()) {
    auto where = functions.get_function_and_filename_and_display_filename(call.function);
    CodeKind kind = code_kind(where.filename);
    // Outermost "<string>" is the `-c` command a process was started with
    // (multiprocessing's spawned workers), not code the user wrote.
    if (frames.empty() && where.filename == "<string>") kind = CodeKind::StandardLibrary;
    const bool made_at_run_time = where.filename.starts_with('<');
    // Code made at run time under the user's files (namedtuple's and
    // dataclasses' generated methods, exec'd templates) is charged, like a
    // library's, to the user's line that called it.
    const bool generated = kind == CodeKind::User && made_at_run_time && called_from_a_users_file;
    if (generated) kind = CodeKind::StandardLibrary;
    if (kind == CodeKind::User && !made_at_run_time) called_from_a_users_file = true;
    frames.push_back({where, kind, call.line_number.get_line_number(), call.function, generated});
  }
  return frames;
}

// The first import at or below frame `from`.
Import import_in(const std::vector<Frame>& frames, size_t from) {
  for (size_t i = from; i < frames.size(); ++i) {
    if (!is_import(frames[i].where)) continue;
    for (size_t j = i + 1; j < frames.size(); ++j) {
      if (frames[j].where.function == "<module>") return {i, module_name(frames[j].where.filename)};
    }
    // Caught before the module's code began (finding or loading it): which
    // module is not known, and the time stays with the code that imports.
    return {frames.size(), {}};
  }
  return {frames.size(), {}};
}

// Code that lives inside a function and is called from it: its time and
// memory are the function's in the tables (the graphs keep it apart).
bool is_folded(const Frame& frame) {
  static constexpr std::string_view INNER[] = {"<listcomp>", "<genexpr>", "<dictcomp>", "<setcomp>", "<lambda>"};
  const std::string_view own = python::own_function_name(frame.where.function);
  return frame.kind == CodeKind::User && std::find(std::begin(INNER), std::end(INNER), own) != std::end(INNER);
}

// The user's frames of a stack (outermost first) that get rows of their
// own: not comprehensions, generator expressions and lambdas, whose time is
// already their callers'.
std::vector<size_t> user_frames_with_rows(const std::vector<Frame>& frames) {
  std::vector<size_t> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].kind == CodeKind::User && !is_folded(frames[i])) out.push_back(i);
  }
  return out;
}

std::string library_call(const Frame& frame) {
  // Its file name ("<string>") says nothing: what it is does.
  if (frame.generated) return "generated " + std::string(frame.where.function);
  return library_name(frame.where.filename) + " " + std::string(frame.where.function);
}

// Accumulates a value per key and, per key, per "beside" text.
template <typename Key>
struct Tally {
  std::map<Key, uint64_t> totals;
  std::map<Key, std::map<std::string, uint64_t>> beside;

  void add(const Key& key, uint64_t weight, const std::string& next_to) {
    totals[key] += weight;
    if (!next_to.empty()) beside[key][next_to] += weight;
  }
  // The keys, largest first (ties by key), at most `rows`.
  std::vector<std::pair<Key, uint64_t>> largest(size_t rows) const {
    std::vector<std::pair<Key, uint64_t>> sorted(totals.begin(), totals.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sorted.size() > rows) sorted.resize(rows);
    return sorted;
  }
  // What holds most (more than half) of the key's weight: one library
  // call, else one library ("pandas"), else nothing (the key's own code,
  // or no one thing, holds most).
  std::string most_beside(const Key& key) const {
    auto it = beside.find(key);
    auto total = totals.find(key);
    if (it == beside.end() || total == totals.end()) return {};
    auto most = [&](const std::map<std::string, uint64_t>& weights) -> std::string {
      auto best = std::max_element(weights.begin(), weights.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      return best != weights.end() && best->second * 2 > total->second ? best->first : std::string();
    };
    if (std::string call = most(it->second); !call.empty()) return call;
    std::map<std::string, uint64_t> by_library;
    for (const auto& [text, weight] : it->second) {
      // "numpy ones": the library is the first word; an import or
      // generated code is a thing of its own.
      if (text.starts_with("importing ") || text.starts_with("generated ")) continue;
      by_library[text.substr(0, text.find(' '))] += weight;
    }
    return most(by_library);
  }
};

// A function as a key: its id, with the name shown when it is an import.
using FunctionKey = std::tuple<uint64_t, std::string>;

}  // namespace

SummaryTables summary_tables(const WeightedStacks& cpu_us, const WeightedStacks& peak_bytes,
                             const memtrack::ReadFunctionLocations& functions,
                             const std::function<uint32_t(memtrack::FunctionId)>& first_line, size_t rows,
                             const WeightedStacks& untouched_bytes) {
  SummaryTables tables;
  std::map<FunctionKey, Frame> function_frames;
  Tally<FunctionKey> user_time, own_time;
  uint64_t total_us = 0;
  for (const auto& [stack, us] : cpu_us) {
    total_us += us;
    std::vector<Frame> frames = frames_of(stack, functions);
    if (frames.empty()) continue;
    const Frame& innermost = frames.back();
    std::vector<size_t> with_rows = user_frames_with_rows(frames);
    const Frame& own = is_folded(innermost) && !with_rows.empty() ? frames[with_rows.back()] : innermost;
    FunctionKey own_key{own.id.as_u64(), ""};
    function_frames.try_emplace(own_key, own);
    own_time.add(own_key, us, "");
    // The user's functions on the stack, each once; an import and whatever
    // runs under it is one entry, named after the module imported.
    const Import import = import_in(frames);
    const std::string beside = import.at < frames.size()      ? "importing " + import.module
                               : innermost.kind == CodeKind::User ? ""
                                                                  : library_call(innermost);
    std::set<FunctionKey> counted;
    // Only the code that imports gets rows; what runs under the import is
    // the import's.
    std::erase_if(with_rows, [&](size_t i) { return i >= import.at; });
    const size_t innermost_user = with_rows.empty() ? frames.size() : with_rows.back();
    for (size_t i : with_rows) {
      // A module's top-level code stands for the time spent there, not in
      // the functions or imports it calls: otherwise the script tops every
      // table.
      if (frames[i].where.function == "<module>" && (i != innermost_user || import.at < frames.size())) continue;
      FunctionKey key{frames[i].id.as_u64(), ""};
      function_frames.try_emplace(key, frames[i]);
      if (counted.insert(key).second) user_time.add(key, us, beside);
    }
    if (import.at < frames.size()) {
      FunctionKey key{0, "importing " + import.module};
      function_frames.try_emplace(key, Frame{{}, CodeKind::User, 0, memtrack::FunctionId::of(0)});
      user_time.add(key, us, "");
    }
  }
  tables.cpu_seconds_sampled = static_cast<double>(total_us) / 1e6;
  auto function_row = [&](const Tally<FunctionKey>& tally, const FunctionKey& key, uint64_t us) {
    FunctionRow row;
    const Frame& frame = function_frames.at(key);
    if (!std::get<1>(key).empty()) {
      row.name = std::get<1>(key);
    } else {
      row.name = std::string(frame.where.function);
      row.file = std::string(frame.where.filename);
      row.shown_file = std::string(frame.where.display_filename);
      row.line = first_line ? first_line(frame.id) : 0;
    }
    row.seconds = static_cast<double>(us) / 1e6;
    row.spends_most_in = tally.most_beside(key);
    return row;
  };
  for (const auto& [key, us] : user_time.largest(rows)) tables.functions.push_back(function_row(user_time, key, us));
  for (const auto& [key, us] : own_time.largest(rows)) {
    tables.innermost_functions.push_back(function_row(own_time, key, us));
  }

  // Memory: each stack's bytes go to its innermost line of the user's code.
  using LineKey = std::tuple<std::string, uint32_t, std::string>;  // file, line, function
  std::map<LineKey, std::string> shown_files;
  Tally<LineKey> user_lines, own_lines;
  uint64_t total_bytes = 0;
  // Where a stack's bytes go: its innermost line, and its innermost line of
  // the user's code with what that line called.
  auto place = [&](const memtrack::Callstack& stack, auto&& to_own_line, auto&& to_user_line) {
    std::vector<Frame> frames = frames_of(stack, functions);
    if (frames.empty()) return;
    const Frame& innermost = frames.back();
    // A comprehension's line is named after the function it is in.
    const std::vector<size_t> with_rows = user_frames_with_rows(frames);
    auto key_of = [&](const Frame& frame) {
      std::string_view function = frame.where.function;
      if (is_folded(frame) && !with_rows.empty() && frames[with_rows.back()].where.filename == frame.where.filename) {
        function = frames[with_rows.back()].where.function;
      }
      LineKey key{std::string(frame.where.filename), frame.line, std::string(function)};
      shown_files.try_emplace(key, std::string(frame.where.display_filename));
      return key;
    };
    to_own_line(key_of(innermost));
    auto user = std::find_if(frames.rbegin(), frames.rend(), [](const Frame& f) { return f.kind == CodeKind::User; });
    if (user == frames.rend()) return;
    const size_t user_index = static_cast<size_t>(frames.rend() - user) - 1;
    const Import import = import_in(frames, user_index + 1);
    std::string library_line;
    if (import.at < frames.size()) {
      library_line = "importing " + import.module;
    } else if (innermost.generated) {
      library_line = library_call(innermost);
    } else if (innermost.kind != CodeKind::User) {
      library_line = library_call(innermost) + " (" + basename(innermost.where.filename) + ":" +
                     std::to_string(innermost.line) + ")";
    }
    to_user_line(key_of(*user), library_line);
  };
  for (const auto& [stack, bytes] : peak_bytes) {
    total_bytes += bytes;
    place(
        stack, [&](const LineKey& key) { own_lines.add(key, bytes, ""); },
        [&](const LineKey& key, const std::string& library_line) { user_lines.add(key, bytes, library_line); });
  }
  std::map<LineKey, uint64_t> user_untouched, own_untouched;
  for (const auto& [stack, bytes] : untouched_bytes) {
    place(
        stack, [&](const LineKey& key) { own_untouched[key] += bytes; },
        [&](const LineKey& key, const std::string&) { user_untouched[key] += bytes; });
  }
  tables.peak_bytes_sampled = total_bytes;
  auto line_row = [&](const Tally<LineKey>& tally, const std::map<LineKey, uint64_t>& untouched, const LineKey& key,
                      uint64_t bytes) {
    LineRow row;
    std::tie(row.file, row.line, row.function) = key;
    row.shown_file = shown_files.at(key);
    row.bytes = bytes;
    if (auto it = untouched.find(key); it != untouched.end()) row.untouched_bytes = std::min(it->second, bytes);
    row.library_line = tally.most_beside(key);
    return row;
  };
  for (const auto& [key, bytes] : user_lines.largest(rows)) {
    tables.lines.push_back(line_row(user_lines, user_untouched, key, bytes));
  }
  for (const auto& [key, bytes] : own_lines.largest(rows)) {
    tables.innermost_lines.push_back(line_row(own_lines, own_untouched, key, bytes));
  }
  return tables;
}

nlohmann::ordered_json to_json(const SummaryTables& tables) {
  auto functions = [](const std::vector<FunctionRow>& rows) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
      list.push_back({{"function", row.name}, {"file", row.shown_file}, {"line", row.line}, {"seconds", row.seconds},
                      {"spends_most_in", row.spends_most_in}});
    }
    return list;
  };
  auto lines = [](const std::vector<LineRow>& rows) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
      list.push_back({{"function", row.function}, {"file", row.shown_file}, {"line", row.line}, {"bytes", row.bytes},
                      {"library_line", row.library_line}});
      if (row.untouched_bytes) list.back()["untouched_bytes"] = row.untouched_bytes;
    }
    return list;
  };
  nlohmann::ordered_json json;
  json["sampled_cpu_seconds"] = tables.cpu_seconds_sampled;
  json["sampled_peak_bytes"] = tables.peak_bytes_sampled;
  json["functions"] = functions(tables.functions);
  json["lines"] = lines(tables.lines);
  json["innermost_functions"] = functions(tables.innermost_functions);
  json["innermost_lines"] = lines(tables.innermost_lines);
  return json;
}

}  // namespace corvelant::report
