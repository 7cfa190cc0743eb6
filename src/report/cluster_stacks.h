#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "memtrack/callstack.h"
#include "memtrack/function_locations.h"
#include "src/report/cluster_parts.h"
#include "src/report/summary_tables.h"

// The CPU time of a cluster's workers, for the report's tables: the folded
// stacks each worker's part carries, with a function of their own for each
// distinct frame.
namespace corvelant::report {

class ClusterStacks : public memtrack::ReadFunctionLocations {
 public:
  // `job`: the functions of the program's own stacks, answered as before.
  ClusterStacks(const std::vector<ClusterPart>& parts, const memtrack::ReadFunctionLocations& job);

  memtrack::FunctionLocation get_function_and_filename_and_display_filename(memtrack::FunctionId id) const override;
  // Where a worker's function starts, as its part's tables say; 0 when
  // the function is not a worker's.
  uint32_t first_line(memtrack::FunctionId id) const;
  // Each worker's stacks with their time on a CPU, in microseconds.
  const WeightedStacks& cpu_us() const { return cpu_us_; }

 private:
  struct Function {
    std::string name, file;
    uint32_t first_line = 0;
  };
  memtrack::FunctionId function_of(const std::string& frame, uint32_t& line);

  const memtrack::ReadFunctionLocations& job_;
  std::map<uint64_t, Function> functions_;
  std::map<std::pair<std::string, std::string>, uint32_t> first_lines_;  // (file, name) -> line
  WeightedStacks cpu_us_;
};

}  // namespace corvelant::report
