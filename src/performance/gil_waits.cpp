/*
 * Tells which sleeping threads wait for the GIL and writes that into their stacks as one or two
 * made-up frames at the end. The free functions below find those frames again by id and cut them
 * off, so they depend on the exact order in which the frames are appended.
 */
#include "src/performance/gil_waits.h"

#include <vector>

#include "src/performance/procfs.h"
#include "src/python/function_id.h"
#include "src/python/gil.h"

namespace corvelant::performance {

namespace {
constexpr std::string_view GIL_WAIT_NAME = "waiting for the GIL";
}  // namespace

bool GilWaits::waits(GlobalThreadId tid, bool ran) {
  if (!ran) return waiters_.count(tid) != 0;
  // A thread with no futex address counts as not waiting, and its earlier entry is dropped.
  const std::optional<uintptr_t> address = futex_waited_on(tid.value);
  const bool waiting = address && python::is_gil_wait_address(*address);
  if (waiting) {
    waiters_.insert(tid);
  } else {
    waiters_.erase(tid);
  }
  return waiting;
}

memtrack::Callstack GilWaits::marked(memtrack::Callstack stack, std::optional<GlobalThreadId> holder,
                                     const std::string& holder_name) {
  static const memtrack::FunctionId waiting = python::calculate_and_register_function_id(
      std::string(GIL_WAIT_FILE), std::string(GIL_WAIT_NAME), 0, {});
  std::vector<memtrack::CallSiteId> calls = stack.to_vec();
  calls.emplace_back(waiting, memtrack::LineNumberInfo::line_number(0));
  if (holder) {
    // Looked up by thread id alone, so the name first used for a holder stays until the map is
    // cleared.
    auto frame = holders_.find(holder->value);
    if (frame == holders_.end()) {
      // A program whose threads come and go by the thousand starts naming
      // them anew.
      if (holders_.size() >= 10'000) holders_.clear();
      // A nameless holder 4321 becomes "held by thread (4321)".
      std::string name = "held by " + (holder_name.empty() ? std::string("thread") : holder_name) + " (" +
                         std::to_string(holder->value) + ")";
      frame = holders_
                  .emplace(holder->value,
                           python::calculate_and_register_function_id(std::string(GIL_WAIT_FILE), name, 0, {}))
                  .first;
    }
    calls.emplace_back(frame->second, memtrack::LineNumberInfo::line_number(0));
  }
  return memtrack::Callstack::from_vec(std::move(calls));
}

memtrack::FunctionId gil_wait_function() {
  // Made from the same file, name and line as the frame marked() appends. Change both together, or
  // gil_wait_at no longer finds the wait.
  static const memtrack::FunctionId id =
      memtrack::FunctionId::of(python::calculate_function_id(GIL_WAIT_FILE, GIL_WAIT_NAME, 0, {}));
  return id;
}

namespace {

// Where the GIL wait begins in `calls`: one of the last two frames.
std::optional<size_t> gil_wait_at(const std::vector<memtrack::CallSiteId>& calls) {
  // The wait is last when no holder was known, second to last otherwise. With frames main, work,
  // wait, holder, the match comes at back = 2, index 2, and before_gil_wait keeps main and work.
  // The size check stops the index from going below zero.
  for (size_t back = 1; back <= 2 && back <= calls.size(); ++back) {
    if (calls[calls.size() - back].function == gil_wait_function()) return calls.size() - back;
  }
  return std::nullopt;
}

}  // namespace

bool ends_waiting_for_gil(const memtrack::Callstack& stack) { return gil_wait_at(stack.calls()).has_value(); }

memtrack::Callstack before_gil_wait(const memtrack::Callstack& stack) {
  std::vector<memtrack::CallSiteId> calls = stack.to_vec();
  if (auto at = gil_wait_at(calls)) calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(*at), calls.end());
  return memtrack::Callstack::from_vec(std::move(calls));
}

}  // namespace corvelant::performance
