#include "memtrack/memorytracking/allocation_tracker.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "memtrack/memorytracking/memory_files.h"

namespace memtrack {
namespace {

// Gives every function id the same name and file, so printed frames can differ only by line
// number. It holds no state, which is why to_reader can hand out a fresh instance.
class NoFunctions : public WriteFunctionLocations, public ReadFunctionLocations {
 public:
  std::unique_ptr<ReadFunctionLocations> to_reader() override { return std::make_unique<NoFunctions>(); }
  FunctionLocation get_function_and_filename_and_display_filename(FunctionId) const override {
    return {"f", "file.py", "file.py"};
  }
};

class KeepAsIs : public CallstackCleaner {
 public:
  Callstack cleanup(const Callstack& c) const override { return c; }
};

class NoLines : public LineCacher {
 public:
  std::optional<std::string> get_source_line(std::string_view, uint32_t) const override { return std::nullopt; }
};

using Tracker = AllocationTracker<NoFunctions>;

Callstack stack_of(uint64_t function, uint32_t line = 1) {
  return Callstack::from_vec({{FunctionId::of(function), LineNumberInfo::line_number(line)}});
}

// Re-keys the peak breakdown by id: looking up an already interned stack returns its existing id.
// The ordered map makes comparisons independent of the order in which the tracker lists its
// stacks.
std::map<CallstackId, uint64_t> peak_by_id(Tracker& tracker) {
  std::map<CallstackId, uint64_t> out;
  for (const auto& [callstack, bytes] : tracker.useful_callstacks(PeakOrCurrent::Peak)) {
    out[tracker.get_callstack_id(callstack)] = bytes;
  }
  return out;
}

TEST(Allocation, CompressesLargeSizesToTheNearestMebibyte) {
  struct Case {
    uint64_t size;
    uint64_t accounted;
  };
  // Sizes below 2^31 are kept exactly; from there on they are rounded to whole mebibytes. 3 GiB +
  // 600 KiB is past the halfway mark of 512 KiB and becomes 3073 MiB, while 3 GiB + 400 KiB falls
  // back to 3072 MiB.
  for (Case c : {Case{100, 100}, Case{(1ull << 31) - 1, (1ull << 31) - 1}, Case{1ull << 31, 2048ull << 20},
                 Case{(3ull << 30) + (600 << 10), 3073ull << 20}, Case{(3ull << 30) + (400 << 10), 3072ull << 20}}) {
    EXPECT_EQ(Allocation::of(7, c.size).size(), c.accounted) << c.size;
    EXPECT_EQ(Allocation::of(7, c.size).callstack_id(), 7u);
  }
  EXPECT_EQ(Allocation::of(1, 1ull << 31).compressed_size(), 2048u | Allocation::MIB_FLAG);
}

// A process that tells its exact count stands for that count (plus its
// mappings) in the totals, and the peak is the moment that count is
// highest, whatever the samples say then; the breakdown is the samples' at
// that moment.
TEST(AllocationTracker, ThePeakIsTheMomentTheExactCountIsHighest) {
  Tracker tracker("t", NoFunctions());
  auto kept = tracker.get_callstack_id(stack_of(1));
  auto late = tracker.get_callstack_id(stack_of(2));
  auto mapped = tracker.get_callstack_id(stack_of(3));
  tracker.set_held_bytes(1, 900);
  tracker.add_allocation(1, 0xA000, 400, kept);      // a sample worth more than the count moved
  tracker.add_anon_mmap(1, 0x100000, 4096, mapped);  // counted exactly
  // The 400 sampled bytes do not add to the count: 900 held plus 4096 mapped gives 4996.
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 900u + 4096);
  tracker.set_held_bytes(1, 1000);
  tracker.set_held_bytes(1, 300);  // the highest moment has passed
  tracker.add_allocation(1, 0xB000, 5000, late);    // samples high, count low
  tracker.set_held_bytes(1, 350);
  // The total was highest at 1000 + 4096 = 5096. The later sample of 5000 would win if samples
  // were summed, but the count then stands at only 300 and 350.
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 1000u + 4096);
  EXPECT_EQ(tracker.sampled_bytes_at_peak(), 400u + 4096);
  EXPECT_EQ(peak_by_id(tracker), (std::map<CallstackId, uint64_t>{{kept, 400}, {mapped, 4096}}));
  // A process without a count (a forked child) stands for its samples; one
  // whose count went below nothing (it freed what it held before) for what
  // it gained since its lowest.
  tracker.add_allocation(2, 0xA000, 7000, late);
  tracker.set_held_bytes(3, -500);
  // Process 3 adds nothing yet, since -500 is its lowest count so far; after the climb to -200 it
  // stands for 300.
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 350u + 4096 + 7000);
  tracker.set_held_bytes(3, -200);
  EXPECT_EQ(tracker.current_bytes_by_process(),
            (std::map<ProcessUid, uint64_t>{{1, 350 + 4096}, {2, 7000}, {3, 300}}));
  EXPECT_EQ(tracker.process_peaks().at(1), 1000u + 4096);
  tracker.release_process(1);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 7300u);
  // The release drops process 1's 4446 bytes, but the total just before it, 4446 + 7300 = 11746,
  // exceeds the old 5096 and becomes the peak.
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 350u + 4096 + 7300);
  using Shares = std::vector<std::pair<ProcessUid, uint64_t>>;
  EXPECT_EQ(tracker.bytes_by_process_at_peak(), (Shares{{1, 350 + 4096}, {2, 7000}, {3, 300}}));
  EXPECT_NO_THROW(tracker.validate());
}

TEST(AllocationTracker, PeakSnapshotIsTakenBeforeFrees) {
  Tracker tracker("t", NoFunctions());
  auto a = tracker.get_callstack_id(stack_of(1));
  auto b = tracker.get_callstack_id(stack_of(2));
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  tracker.add_allocation(1, 0xA000, 100, a);
  tracker.add_allocation(1, 0xB000, 50, b);
  // The free has to record the total of 150 before it subtracts; checked only afterwards, the peak
  // would read 50.
  EXPECT_EQ(tracker.free_allocation(1, 0xA000), 100u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 150u);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 50u);
  EXPECT_EQ(peak_by_id(tracker), (std::map<CallstackId, uint64_t>{{a, 100}, {b, 50}}));
  EXPECT_EQ(tracker.free_allocation(1, 0xDEAD), std::nullopt);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 50u);
}

TEST(AllocationTracker, TheBreakdownIsReadAtTheLatestMomentNearTheHighest) {
  Tracker tracker("t", NoFunctions());
  auto a = tracker.get_callstack_id(stack_of(1));
  auto b = tracker.get_callstack_id(stack_of(2));
  tracker.add_allocation(1, 0x1000, 1000, a);
  tracker.free_allocation(1, 0x1000);
  // The margin is at most a fiftieth of the peak, here 20 bytes: 990 + 20 reaches 1000, so the
  // breakdown moves to b while the peak figure stays 1000. Later 900 + 20 falls short and b's
  // breakdown stays.
  tracker.add_allocation(1, 0x2000, 990, b);  // lower, but within 2 %: read again
  tracker.free_allocation(1, 0x2000);
  EXPECT_EQ(peak_by_id(tracker), (std::map<CallstackId, uint64_t>{{b, 990}}));
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 1000u);
  tracker.add_allocation(1, 0x2000, 900, a);  // too low to be read
  tracker.free_allocation(1, 0x2000);
  EXPECT_EQ(peak_by_id(tracker), (std::map<CallstackId, uint64_t>{{b, 990}}));
  tracker.add_allocation(1, 0x2000, 1100, a);
  // Asked right after growth, without any free, the grown total is the peak.
  EXPECT_EQ(peak_by_id(tracker), (std::map<CallstackId, uint64_t>{{a, 1100}}));
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 1100u);
}

// Objects freed into memory their allocator keeps leave the count where it
// was: the breakdown stays the highest moment's rather than a later one with
// nothing in it. Samples that come and go as the program runs are read at
// the latest moment, as before.
TEST(AllocationTracker, ObjectsFreedIntoKeptMemoryStayChargedAtThePeak) {
  using Breakdown = std::map<CallstackId, uint64_t>;
  constexpr uint64_t MiB = 1 << 20;
  Tracker tracker("t", NoFunctions());
  auto built = tracker.get_callstack_id(stack_of(1));
  auto churned = tracker.get_callstack_id(stack_of(2));
  tracker.set_held_bytes(1, 0);
  for (uint64_t i = 0; i < 100; ++i) tracker.add_allocation(1, 0x1000 * (i + 1), MiB, built);
  tracker.set_held_bytes(1, 120 * MiB);  // with the arenas around them
  tracker.free_allocation(1, 0x1000);
  tracker.add_allocation(1, 0x900000, MiB, churned);
  tracker.check_if_new_peak();
  EXPECT_EQ(peak_by_id(tracker), (Breakdown{{built, 99 * MiB}, {churned, MiB}}));
  for (uint64_t i = 1; i < 100; ++i) tracker.free_allocation(1, 0x1000 * (i + 1));
  tracker.free_allocation(1, 0x900000);
  tracker.check_if_new_peak();
  EXPECT_EQ(peak_by_id(tracker), (Breakdown{{built, 100 * MiB}}));
  EXPECT_EQ(tracker.sampled_bytes_at_peak(), 100 * MiB);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 120 * MiB);
  // New objects in the same arenas are the latest moment again.
  for (uint64_t i = 0; i < 90; ++i) tracker.add_allocation(1, 0x1000 * (i + 1), MiB, churned);
  tracker.check_if_new_peak();
  EXPECT_EQ(peak_by_id(tracker), (Breakdown{{churned, 90 * MiB}}));
  EXPECT_NO_THROW(tracker.validate());
}

TEST(AllocationTracker, AnonymousMappingsAreCutExactly) {
  Tracker tracker("t", NoFunctions());
  auto m = tracker.get_callstack_id(stack_of(3));
  tracker.add_anon_mmap(1, 0x10000, 12 << 10, m);
  // Cutting out the middle leaves two pieces, the pages at 0x10000 and 0x12000, and both must
  // remain tracked.
  tracker.free_anon_mmap(1, 0x10000 + (4 << 10), 4 << 10);  // the middle page
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 8u << 10);
  tracker.free_anon_mmap(1, 0x10000, 4 << 10);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 4u << 10);
  tracker.free_anon_mmap(1, 0x10000, 0);  // nothing but the peak check
  tracker.add_anon_mmap(1, 0x90000, 0, m);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 4u << 10);
  // The range is far larger than what is left; only the remaining page at 0x12000 is subtracted,
  // not 64 KiB.
  tracker.free_anon_mmap(1, 0x10000, 64 << 10);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 12u << 10);
}

// The touched part is read after the peak; what was not read counts as
// touched, so the part said untouched is never more than it was.
TEST(AllocationTracker, TheUntouchedPartOfMappingsAtThePeakIsALowerBound) {
  Tracker tracker("t", NoFunctions());
  auto read = tracker.get_callstack_id(stack_of(1));
  auto unread = tracker.get_callstack_id(stack_of(2));
  auto heap = tracker.get_callstack_id(stack_of(3));
  EXPECT_FALSE(tracker.wants_touched_reading());
  tracker.add_allocation(1, 0xA000, 5000, heap);
  tracker.check_if_new_peak();
  EXPECT_FALSE(tracker.wants_touched_reading());  // no mappings, nothing to read
  tracker.add_anon_mmap(1, 0x100000, 1000, read);
  tracker.add_anon_mmap(2, 0x100000, 800, unread);  // another process's: read nowhere
  tracker.check_if_new_peak();
  ASSERT_TRUE(tracker.wants_touched_reading());
  EXPECT_TRUE(tracker.untouched_at_peak().empty());  // nothing said before a reading
  // The first map holds the mapped bytes the reading covered, the second those it found touched,
  // so read has 1000 - 300 = 700 untouched. The 800 bytes of unread were not covered and are left
  // out of the result.
  tracker.set_touched_reading({{{read, 1000}}, {{read, 300}}});
  EXPECT_FALSE(tracker.wants_touched_reading());
  EXPECT_EQ(tracker.untouched_at_peak(), (std::map<CallstackId, uint64_t>{{read, 700}}));
  // Freed after the peak: the reading keeps what it saw.
  tracker.free_anon_mmap(1, 0x100000, 1000);
  EXPECT_EQ(tracker.untouched_at_peak(), (std::map<CallstackId, uint64_t>{{read, 700}}));
  // A higher peak with the mapping grown: only its part read is known.
  tracker.add_anon_mmap(1, 0x200000, 4000, read);
  tracker.check_if_new_peak();
  ASSERT_TRUE(tracker.wants_touched_reading());
  // Of the 4000 bytes now mapped only 2000 were covered, 500 of them touched, so 1500 is reported;
  // the other 2000 count as touched.
  tracker.set_touched_reading({{{read, 2000}}, {{read, 500}}});
  EXPECT_EQ(tracker.untouched_at_peak(), (std::map<CallstackId, uint64_t>{{read, 1500}}));
  tracker.reset("t");
  EXPECT_TRUE(tracker.untouched_at_peak().empty());
}

TEST(AllocationTracker, AddressesArePerProcessAndReusedAddressesReplaceTheirRecord) {
  Tracker tracker("t", NoFunctions());
  auto a = tracker.get_callstack_id(stack_of(1));
  auto b = tracker.get_callstack_id(stack_of(2));
  tracker.add_allocation(1, 0x1000, 10, a);
  tracker.add_allocation(2, 0x1000, 20, b);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 30u);
  EXPECT_EQ(tracker.free_allocation(2, 0x1000), 20u);
  // Process 1's block was released behind our back and the address reused.
  tracker.add_allocation(1, 0x1000, 5, b);
  // The old 10 bytes under a are taken out when the 5 under b come in; keeping both records would
  // give 15.
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 5u);
  EXPECT_EQ(tracker.current_usage_of(a), 0u);
  tracker.check_if_new_peak();
  EXPECT_NO_THROW(tracker.validate());
}

TEST(AllocationTracker, ResetKeepsIdsAndZeroesEverything) {
  Tracker tracker("t", NoFunctions());
  auto a = tracker.get_callstack_id(stack_of(1));
  auto b = tracker.get_callstack_id(stack_of(2));
  tracker.add_allocation(1, 0x1000, 10, a);
  tracker.add_anon_mmap(1, 0x8000, 4096, b);
  // Ids handed out earlier must stay valid across a reset; usage and peak go back to zero and the
  // name is replaced.
  tracker.reset("again");
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.callstack_count(), 2u);
  EXPECT_EQ(tracker.current_usage_of(b), 0u);
  EXPECT_EQ(tracker.get_callstack_id(stack_of(2)), b);
  EXPECT_EQ(tracker.name(), "again");
}

class MapSink : public OutputSink {
 public:
  std::map<std::string, std::string> files;
  // Copies the bytes, since the view does not own them and the map is read after the writer has
  // returned. A second file at the same path replaces the first.
  void add_file(const std::string& path, std::string_view bytes) override { files[path] = std::string(bytes); }
};

TEST(MemoryFiles, EmptyTrackerGetsThePlaceholderInAllThree) {
  Tracker tracker("t", NoFunctions());
  MapSink sink;
  KeepAsIs cleaner;
  NoLines lines;
  write_memory_files(tracker, cleaner, sink, lines);
  EXPECT_EQ(sink.files.at("peak-memory.prof"), "No data available, perhaps the job used too little memory 1");
  EXPECT_NE(sink.files.at("peak-memory.svg").find("Peak tracked memory usage (0.0 MiB)"), std::string::npos);
  EXPECT_NE(sink.files.at("peak-memory-reversed.svg").find("(0.0 MiB), Reversed"), std::string::npos);
}

TEST(MemoryFiles, ProfHasOneLinePerStackAndNoTrailingNewline) {
  Tracker tracker("t", NoFunctions());
  tracker.add_allocation(1, 0x1000, 3 << 20, tracker.get_callstack_id(stack_of(1, 5)));
  tracker.add_allocation(1, 0x2000, 1 << 20, tracker.get_callstack_id(stack_of(2, 9)));
  MapSink sink;
  KeepAsIs cleaner;
  NoLines lines;
  write_memory_files(tracker, cleaner, sink, lines);
  const std::string& prof = sink.files.at("peak-memory.prof");
  EXPECT_NE(prof.back(), '\n');
  EXPECT_TRUE(prof == "file.py:5 (f) 3145728\nfile.py:9 (f) 1048576" ||
              prof == "file.py:9 (f) 1048576\nfile.py:5 (f) 3145728")
      << prof;
  EXPECT_NE(sink.files.at("peak-memory.svg").find("Peak tracked memory usage (4.0 MiB)"), std::string::npos);
}

// A reference model of the accounting, against long random sequences.
TEST(AllocationTracker, MatchesAReferenceModelOnRandomOperations) {
  std::mt19937_64 rng(20261216);
  for (int round = 0; round < 20; ++round) {
    Tracker tracker("t", NoFunctions());
    std::vector<CallstackId> ids;
    for (uint64_t f = 0; f < 12; ++f) ids.push_back(tracker.get_callstack_id(stack_of(f)));
    struct Block {
      CallstackId id;
      uint64_t size;
    };
    std::map<std::pair<ProcessUid, uint64_t>, Block> blocks;
    std::map<ProcessUid, std::vector<std::tuple<uint64_t, uint64_t, CallstackId>>> maps;  // start, end, id
    std::map<CallstackId, uint64_t> usage, peak_usage;
    uint64_t current = 0, peak = 0;
    bool taken = false;
    // The breakdown is read at the latest moment the total is within the
    // margin of its highest.
    auto settle_peak = [&] {
      peak = std::max(peak, current);
      // Unless PEAK_MOMENT_MARGIN is smaller, a peak of 5000 gives a margin of 100: a total of
      // 4900 retakes the breakdown, 4899 does not.
      if (current + std::min<uint64_t>(Tracker::PEAK_MOMENT_MARGIN, peak / 50) >= peak && (current > 0 || !taken)) {
        taken = current > 0;
        peak_usage = usage;
      }
    };
    for (int op = 0; op < 3000; ++op) {
      ProcessUid pid = 1 + rng() % 3;
      uint64_t address = 0x1000 * (1 + rng() % 64);
      CallstackId id = ids[rng() % ids.size()];
      const uint64_t kind = rng() % 6;
      switch (kind) {
        case 0:
        case 1: {
          uint64_t size = rng() % 4 == 0 ? (1ull << 31) + rng() % (1ull << 33) : 1 + rng() % 100000;
          auto existing = blocks.find({pid, address});
          if (existing != blocks.end()) {
            // Replacing a block lowers the total first, so the peak is settled before the old size
            // goes, even if the new one is larger.
            settle_peak();
            current -= existing->second.size;
            usage[existing->second.id] -= existing->second.size;
          }
          // The model books the rounded size, as the tracker does, so that a later free subtracts
          // exactly what was added.
          uint64_t accounted = Allocation::of(id, size).size();
          blocks[{pid, address}] = {id, accounted};
          current += accounted;
          usage[id] += accounted;
          tracker.add_allocation(pid, address, size, id);
          break;
        }
        case 2: {
          settle_peak();
          auto it = blocks.find({pid, address});
          auto freed = tracker.free_allocation(pid, address);
          if (it == blocks.end()) {
            EXPECT_FALSE(freed);
          } else {
            EXPECT_EQ(freed, it->second.size);
            current -= it->second.size;
            usage[it->second.id] -= it->second.size;
            blocks.erase(it);
          }
          break;
        }
        case 3:
        case 4:
        case 5: {
          // A removal, or a new mapping, which replaces what it overlaps.
          const bool mapping = kind != 4;
          uint64_t size = 0x1000 * (rng() % 8), a = address, b = address + size;
          bool overlaps = false;
          for (auto [s, e, v] : maps[pid]) overlaps |= std::max(a, s) < std::min(e, b);
          // A new mapping that overlaps nothing cannot lower the total, so the peak can wait for
          // the next settling; a removal or a replacement settles first. A zero size never
          // overlaps, because a equals b and the strict comparison fails.
          if (!mapping || overlaps) settle_peak();
          if (size) {
            std::vector<std::tuple<uint64_t, uint64_t, CallstackId>> kept;
            // Cuts [a, b) out of each mapping. Cutting 0x2000 to 0x3000 out of 0x1000 to 0x5000
            // removes 0x1000 bytes and keeps 0x1000 to 0x2000 and 0x3000 to 0x5000, both under the
            // old id.
            for (auto [s, e, v] : maps[pid]) {
              uint64_t lo = std::max(a, s), hi = std::min(e, b);
              if (lo >= hi) {
                kept.emplace_back(s, e, v);
                continue;
              }
              current -= hi - lo;
              usage[v] -= hi - lo;
              if (s < lo) kept.emplace_back(s, lo, v);
              if (hi < e) kept.emplace_back(hi, e, v);
            }
            maps[pid] = kept;
          }
          if (mapping) {
            if (size) maps[pid].emplace_back(address, address + size, id);
            current += size;
            usage[id] += size;
            tracker.add_anon_mmap(pid, address, size, id);
          } else {
            tracker.free_anon_mmap(pid, address, size);
          }
          break;
        }
      }
      // Fatal and checked after each step, so the message names the first operation at which
      // tracker and model part.
      ASSERT_EQ(tracker.get_current_allocated_bytes(), current) << "round " << round << " op " << op;
    }
    // Both sides settle once more, since growth after the last removal may not have been looked at
    // yet.
    settle_peak();
    tracker.check_if_new_peak();
    ASSERT_NO_THROW(tracker.validate());
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), peak);
    // Stacks whose usage fell back to zero stay in the model's map, while the tracker lists only
    // stacks with bytes.
    std::erase_if(peak_usage, [](const auto& kv) { return kv.second == 0; });
    EXPECT_EQ(peak_by_id(tracker), peak_usage) << "round " << round;
  }
}

}  // namespace
}  // namespace memtrack
