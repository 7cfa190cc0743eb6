#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memtrack/callstack.h"
#include "memtrack/function_locations.h"
#include "memtrack/util/hashing.h"

// What a user asks first, from the report's own data: which of my functions
// take the time, which of my lines hold the memory at the peak. A row is the
// user's own code (a frame that is neither the standard library, an
// installed package nor the profiler), with the library code it spends most
// in beside it; time spent importing a module is one row, "importing M".
namespace corvelant::report {

struct FunctionRow {
  std::string name;      // "phase", or "importing pandas"
  std::string file;      // as the interpreter knows it; empty for imports
  std::string shown_file;  // as the report shows it (a notebook cell's name)
  uint32_t line = 0;     // where the function starts
  double seconds = 0;    // inclusive CPU time
  std::string spends_most_in;  // "numpy _sum"; empty when in its own code
};

struct LineRow {
  std::string function;
  std::string file;
  std::string shown_file;
  uint32_t line = 0;
  uint64_t bytes = 0;
  uint64_t untouched_bytes = 0;  // of anonymous mappings counted whole, never touched
  std::string library_line;  // "numpy ones (numeric.py:205)"; empty when allocated there
};

struct SummaryTables {
  double cpu_seconds_sampled = 0;
  uint64_t peak_bytes_sampled = 0;
  std::vector<FunctionRow> functions;            // the user's code, inclusive
  std::vector<LineRow> lines;                    // the user's lines
  std::vector<FunctionRow> innermost_functions;  // whatever code ran, its own time
  std::vector<LineRow> innermost_lines;          // whatever line allocated
};

// Cleaned call stacks (outermost first, lines resolved) with a weight.
using WeightedStacks = std::vector<std::pair<memtrack::Callstack, uint64_t>>;

// `cpu_us`: the time on a CPU under each call stack, in microseconds.
// `peak_bytes`: the memory each call stack held at the peak. `first_line`:
// where a function starts. Keeps the `rows` largest of each table.
// `untouched_bytes`: of each stack's bytes, those of mappings never touched.
SummaryTables summary_tables(const WeightedStacks& cpu_us, const WeightedStacks& peak_bytes,
                             const memtrack::ReadFunctionLocations& functions,
                             const std::function<uint32_t(memtrack::FunctionId)>& first_line, size_t rows,
                             const WeightedStacks& untouched_bytes = {});

// The tables as summary.json holds them.
nlohmann::ordered_json to_json(const SummaryTables& tables);

}  // namespace corvelant::report
