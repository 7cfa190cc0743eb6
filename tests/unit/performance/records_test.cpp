/*
 * Checks the parsers of the kernel's per-thread text and the wire form of a process sample. The
 * parser tests feed literal lines for state, thread count, scheduler totals and the current system
 * call, malformed ones included. The sample tests encode a record into a byte vector, decode it
 * and compare the fields. They also require that a bad status index or invalid UTF-8 raises
 * DecodeError, and that overlong names are cut.
 */
#include "src/performance/records.h"
#include "src/performance/thread_names.h"

#include <gtest/gtest.h>

#include "src/performance/procfs.h"

namespace corvelant::performance {
namespace {

TEST(ThreadStatus, StateLettersMapAsTheKernelMeansThem) {
  EXPECT_EQ(thread_status_from_letter('R'), ThreadStatus::Running);
  EXPECT_EQ(thread_status_from_letter('S'), ThreadStatus::Waiting);
  EXPECT_EQ(thread_status_from_letter('D'), ThreadStatus::Uninterruptible);
  for (char other : std::string("TtZXxKWPI?")) EXPECT_EQ(thread_status_from_letter(other), ThreadStatus::Other);
  // The name in parentheses may itself hold a parenthesis and spaces, so the state is the letter
  // after the last closing one. Stopping at the first would read the n of name.
  EXPECT_EQ(state_letter_of_stat("4242 (odd) name) R 1 2 3"), 'R');
  EXPECT_EQ(state_letter_of_stat("4242 (x"), std::nullopt);
  // Counting the state letter S as the first field after the name, the thread count is the 18th,
  // here 203. A line that ends before it gives nullopt rather than a wrong number.
  EXPECT_EQ(task_count_of_stat("4242 (odd) name) S 1 4242 4242 0 -1 4194560 900 0 0 0 12 3 0 0 20 0 203 0 77"), 203u);
  EXPECT_EQ(task_count_of_stat("4242 (x) S 1 2 3"), std::nullopt);
  // The three numbers are nanoseconds on a CPU, nanoseconds queued for one, and time slices run.
  auto totals = scheduler_totals_of("123456789 2000 17\n");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->on_cpu_ns, 123456789u);
  EXPECT_EQ(totals->run_queue_ns, 2000u);
  EXPECT_EQ(totals->slices, 17u);
  // One malformed number voids the whole line; the 12 before the x is not used.
  EXPECT_FALSE(scheduler_totals_of("12x 3 4"));
  // A futex wait names its word; anything else (another call, running, a
  // task stopped outside any call) names none.
  EXPECT_EQ(futex_address_of_syscall("202 0x55d4c3a0e8b0 0x189 0x0 0x0 0x0 0xffffffff 0x7ffd 0x7f12\n"),
            uintptr_t{0x55d4c3a0e8b0});
  // The second text has a plausible address but another call number, and the fourth has the futex
  // number but no digits after 0x. Both parts must be right before an address is given.
  for (std::string_view other : {"running", "7 0x55d4c3a0e8b0 0x1", "-1 0x7ffd 0x7f12", "202 0x", ""}) {
    EXPECT_FALSE(futex_address_of_syscall(other)) << other;
  }
  // Woken in a wait: a futex, a sleep, a poll; put off a CPU in its work:
  // outside any call, or in one that does work.
  for (std::string_view wait : {"202 0x55d4c3a0e8b0 0x189", "230 0x1 0x0", "7 0x7ffd 0x1", "0 0x3 0x7f12"}) {
    EXPECT_TRUE(in_a_waiting_system_call(wait)) << wait;
  }
  // Text without a readable call number, such as the empty string or x, counts as not waiting.
  for (std::string_view work : {"-1 0x7ffd 0x7f12", "running", "228 0x2 0x7ffd", "9 0x0 0x1000", "", "x"}) {
    EXPECT_FALSE(in_a_waiting_system_call(work)) << work;
  }
}

TEST(ProcessPerformanceSample, WireFormAndItsErrors) {
  ProcessPerformanceSample sample;
  sample.process = ProcessUid{77};
  sample.command = "python3 a.py";
  sample.python_callstacks.push_back(
      {GlobalThreadId{78},
       std::make_shared<const memtrack::Callstack>(memtrack::Callstack::from_vec(
           {{memtrack::FunctionId::of(1), memtrack::LineNumberInfo::line_number(2)},
            {memtrack::FunctionId::of(3), memtrack::LineNumberInfo::bytecode_index(4)}})),
       ThreadStatus::Waiting, "Worker-1", {1500, 250}, true, true});
  std::vector<uint8_t> bytes;
  memtrack::wire::Writer w(bytes);
  sample.encode(w);
  // The native maps and the ended threads are still empty here. The sum is 147 bytes, 12 of them
  // the characters of python3 a.py, so a field added or changed in width shows up as another
  // total.
  EXPECT_EQ(bytes.size(), 77u + 8 + 12 + 8 + 8 + 8 + 16 + 2 + 8);

  // One float for each of the five thread statuses, indexed by status. 2.5 and 0.5 are exact in
  // binary, so the checks after decoding can use plain equality.
  sample.native_status_counts[memtrack::FunctionId::of(9)] = {1, 2.5f, 0, 0, 0.5f};
  sample.native_cpu_us[memtrack::FunctionId::of(9)] = 4700;
  sample.ended_threads.push_back(
      {GlobalThreadId{80}, 12'000, false,
       memtrack::Callstack::from_vec({{memtrack::FunctionId::of(5), memtrack::LineNumberInfo::line_number(6)}})});
  // The writer stays bound to this vector, so the first encoding has to be cleared before w is
  // used again, or the decoder would read that one.
  bytes.clear();
  sample.encode(w);
  memtrack::wire::Reader r(bytes);
  auto back = ProcessPerformanceSample::decode(r);
  // The decoder must use up exactly what the encoder wrote; leftover bytes mean that the two
  // disagree on the layout.
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(back.process, sample.process);
  EXPECT_EQ(*back.python_callstacks[0].callstack, *sample.python_callstacks[0].callstack);
  EXPECT_EQ(back.python_callstacks[0].status, ThreadStatus::Waiting);
  EXPECT_EQ(back.python_callstacks[0].name, "Worker-1");
  EXPECT_EQ(back.command, "python3 a.py");
  EXPECT_EQ(back.native_status_counts.at(memtrack::FunctionId::of(9))[1], 2.5f);
  EXPECT_EQ(back.native_status_counts.at(memtrack::FunctionId::of(9))[4], 0.5f);
  EXPECT_EQ(back.native_cpu_us.at(memtrack::FunctionId::of(9)), 4700u);
  EXPECT_EQ(back.python_callstacks[0].times.on_cpu_us, 1500u);
  EXPECT_EQ(back.python_callstacks[0].times.waiting_for_cpu_us, 250u);
  EXPECT_TRUE(back.python_callstacks[0].woken);
  EXPECT_TRUE(back.python_callstacks[0].left_cpu_before_frames);
  ASSERT_EQ(back.ended_threads.size(), 1u);
  EXPECT_EQ(back.ended_threads[0].thread, GlobalThreadId{80});
  EXPECT_EQ(back.ended_threads[0].on_cpu_us, 12'000u);
  EXPECT_FALSE(back.ended_threads[0].sampled_before);
  EXPECT_EQ(back.ended_threads[0].started_by, sample.ended_threads[0].started_by);

  // Valid indexes run from 0 to 4, so 5 is the first one out of range. The sum leads to that byte
  // in this particular sample: a longer command or another stack would move it.
  bytes[8 + 8 + 12 + 8 + 8 + 8 + 41] = 5;  // the status index
  memtrack::wire::Reader bad(bytes);
  try {
    ProcessPerformanceSample::decode(bad);
    FAIL();
  } catch (const memtrack::wire::DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("variant index 0 <= i < 5"), std::string::npos) << e.what();
  }
}

TEST(ProcessPerformanceSample, NamesFromAPeerAreBoundedAndPrintable) {
  ProcessPerformanceSample sample;
  sample.command = std::string(1000, 'c');
  sample.python_callstacks.push_back({GlobalThreadId{1}, std::make_shared<const memtrack::Callstack>(),
                                      ThreadStatus::Running, "bad\tname" + std::string(100, 'n')});
  std::vector<uint8_t> bytes;
  memtrack::wire::Writer w(bytes);
  sample.encode(w);
  memtrack::wire::Reader r(bytes);
  auto back = ProcessPerformanceSample::decode(r);
  EXPECT_EQ(back.command.size(), MAX_PROCESS_COMMAND);  // with an ellipsis at the end
  // The ellipsis takes three bytes in UTF-8 and they count towards the limit, so the text before
  // it has MAX_PROCESS_COMMAND - 3 bytes.
  EXPECT_EQ(back.command.substr(back.command.size() - 3), "\u2026");
  // The tab becomes a space and the name is cut without an ellipsis: 8 characters of bad name,
  // then n up to the limit.
  EXPECT_EQ(back.python_callstacks[0].name, "bad name" + std::string(MAX_THREAD_NAME - 8, 'n'));

  // Text that is not UTF-8 refuses the whole message.
  sample.python_callstacks[0].name = "bad\xff";
  // A control character is replaced, but a byte that cannot occur in UTF-8, such as 0xff, is not
  // repaired.
  bytes.clear();
  sample.encode(w);
  memtrack::wire::Reader bad(bytes);
  EXPECT_THROW(ProcessPerformanceSample::decode(bad), memtrack::wire::DecodeError);
}

}  // namespace
}  // namespace corvelant::performance
