#include "src/python/thread_frames.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <thread>

#include <xxhash.h>

#include "src/native/cpython_layer.h"
#include "src/python/checked_memory.h"
#include "src/python/code_identity.h"
#include "src/python/cpython.h"
#include "src/python/function_id.h"
#include "src/python/python_frames.h"

namespace corvelant::python {
namespace {

using namespace cpython311;

// Attempts at a consistent copy of one thread's frames.
constexpr int ATTEMPTS = 4;
// The most of one data-stack chunk copied in one piece, and of all of a
// thread's chunks together.
constexpr size_t LARGEST_CHUNK_COPY = size_t{1} << 20;
constexpr size_t LARGEST_COPY = size_t{8} << 20;
// Ends a walk whose copied links form a loop.
constexpr size_t LONGEST_WALK = size_t{1} << 20;
// Bytes copied past the listed top of the newest chunk.
constexpr uintptr_t GROWTH_COPIED = 2048;

std::atomic<bool> INTERPRETER_EXITING{false};
std::atomic<int> READERS{0};

// Counts a read in progress unless the interpreter is exiting.
class ReadingThreads {
 public:
  ReadingThreads() {
    // The count goes up before the flag is read, while the exit hook sets the flag before it reads
    // the count: either this reader sees the exit or the hook sees this reader. Swapped, both
    // could miss each other.
    READERS.fetch_add(1);
    allowed_ = !INTERPRETER_EXITING.load() && python_is_running();
  }
  ~ReadingThreads() { READERS.fetch_sub(1); }
  explicit operator bool() const { return allowed_; }

 private:
  bool allowed_;
};

template <typename T>
T load(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// What is known of a thread from its state, read under the interpreter's
// thread-list lock (while the state cannot be freed).
struct ThreadEntry {
  uintptr_t state;
  GlobalThreadId thread;
  uintptr_t cframe;
  uintptr_t chunk;
  uintptr_t top;  // the end of the chunk's frames when listed
  uintptr_t limit;
};

std::vector<ThreadEntry> list_threads() {
  std::vector<ThreadEntry> threads;
  // Up to 64 threads are then listed without allocating while the lock is held.
  threads.reserve(64);
  if (!lock_thread_states()) return threads;
  PyInterpreterState* interpreter = PyInterpreterState_Main();
  for (PyThreadState* state = interpreter ? PyInterpreterState_ThreadHead(interpreter) : nullptr; state;
       state = PyThreadState_Next(state)) {
    auto address = reinterpret_cast<uintptr_t>(state);
    // The lock keeps the states from being freed, not from changing: their threads may run on, so
    // attempt() checks what it reads through these values.
    auto field = [&](uintptr_t offset) { return *reinterpret_cast<const uintptr_t*>(address + offset); };
    threads.push_back({address, {field(TSTATE_NATIVE_THREAD_ID)}, field(TSTATE_CFRAME),
                       field(TSTATE_DATASTACK_CHUNK), field(TSTATE_DATASTACK_TOP), field(TSTATE_DATASTACK_LIMIT)});
  }
  unlock_thread_states();
  return threads;
}

struct FrameHeader {
  uintptr_t address;
  uintptr_t code;
  uintptr_t previous;
  uintptr_t prev_instr;
  bool is_entry;
  char owner;
  // Index of the copied chunk holding it; -1 when read on its own.
  int chunk;
};

struct CodeHeader {
  bool valid = false;
  int32_t stack_size = 0, locals = 0, first_traceable = 0;
  int64_t code_units = 0;
  uintptr_t extra = 0;
  uint64_t signature = 0;
  uint64_t id = UNKNOWN_FUNCTION_ID;
};

struct CopiedChunk {
  uintptr_t start = 0, end = 0;
  std::vector<unsigned char> bytes;
  bool holds(uintptr_t address, size_t size) const { return address >= start && address + size <= end; }
};

// What never changes in a code object while it lives, hashed.
uint64_t code_signature(const unsigned char* header) {
  uint64_t first = XXH3_64bits(header + VAROBJECT_SIZE, CODE_FLAGS - VAROBJECT_SIZE);
  return XXH3_64bits_withSeed(header + CODE_ARGCOUNT, CODE_WEAKREFLIST - CODE_ARGCOUNT, first);
}

class ThreadReader {
 public:
  ThreadReader(const ThreadEntry& entry, CodeIdCache& code_ids) : entry_(entry), code_ids_(code_ids) {}

  // nullopt when this attempt's copy did not hold together.
  std::optional<memtrack::Callstack> attempt() {
    chunks_.clear();
    copied_ = 0;
    auto current = CheckedMemory::value_at<uintptr_t>(entry_.cframe + CFRAME_CURRENT_FRAME);
    if (!current) return std::nullopt;
    if (*current == 0) return memtrack::Callstack();
    // The chunk's frames, with room for a few calls made since the thread
    // was listed (a frame beyond is read on its own); not the whole chunk.
    if (entry_.chunk) {
      uintptr_t end = entry_.limit;
      if (entry_.top > entry_.chunk && entry_.top < end) end = std::min(end, entry_.top + GROWTH_COPIED);
      copy_chunk(entry_.chunk, end);
    }

    std::vector<FrameHeader> walked;
    for (uintptr_t address = *current; address; address = walked.back().previous) {
      if (walked.size() >= LONGEST_WALK || address % 8 != 0) return std::nullopt;
      auto header = frame_at(address);
      if (!header || header->code == 0 || header->code % 8 != 0 || header->owner < FRAME_OWNED_BY_THREAD ||
          header->owner > FRAME_OWNED_BY_FRAME_OBJECT) {
        return std::nullopt;
      }
      walked.push_back(*header);
    }
    // A thread's chain starts at a frame of its own: a generator's frame is
    // always entered from another. One at the bottom was read while it was
    // being linked in or out (a generator suspended, say, with the thread's
    // current frame not yet moved back): a stack of two instants.
    if (!walked.empty() && walked.back().owner != FRAME_OWNED_BY_THREAD) return std::nullopt;
    if (!callers_at_their_calls(walked)) return std::nullopt;
    if (!read_code_headers(walked)) return std::nullopt;

    std::vector<RawFrame> frames;
    frames.reserve(walked.size());
    for (size_t i = 0; i < walked.size(); ++i) {
      const FrameHeader& frame = walked[i];
      const CodeHeader& code = codes_[frame.code];
      auto offset = static_cast<int64_t>(frame.prev_instr - (frame.code + CODE_CODE_ADAPTIVE));
      if (offset % 2 != 0 || offset < -2 || offset >= 2 * code.code_units) return std::nullopt;
      // A caller in the same chunk lies below its callee, past its own
      // locals and stack.
      if (i + 1 < walked.size() && frame.chunk >= 0 && walked[i + 1].chunk == frame.chunk) {
        const FrameHeader& caller = walked[i + 1];
        const CodeHeader& caller_code = codes_[caller.code];
        uintptr_t caller_end = caller.address + 8 * (static_cast<uintptr_t>(caller_code.locals) +
                                                     static_cast<uintptr_t>(caller_code.stack_size) +
                                                     FRAME_SPECIALS_WORDS);
        if (caller.address >= frame.address || caller_end > frame.address) return std::nullopt;
      }
      if (frame.owner != FRAME_OWNED_BY_GENERATOR && offset < 2 * static_cast<int64_t>(code.first_traceable)) {
        continue;  // not yet running: the interpreter shows its caller
      }
      frames.push_back({frame.code, static_cast<int32_t>(offset)});
    }
    if (frames.empty()) return memtrack::Callstack();
    std::vector<memtrack::CallSiteId> calls;
    bool identified = true;
    kept_call_sites(frames, frames_before_the_fork(entry_.state, frames.size()),
                    [&](uintptr_t code) {
                      uint64_t id = function_id(code);
                      identified = identified && id != UNKNOWN_FUNCTION_ID;
                      return id;
                    },
                    calls);
    // A code object freed (and its memory reused) since its frame was
    // copied reads as garbage: the frame is gone, read the stack again.
    if (!identified) return std::nullopt;
    return memtrack::Callstack::from_vec(std::move(calls));
  }

 private:
  void copy_chunk(uintptr_t chunk, uintptr_t end) {
    if (end <= chunk || copied_ >= LARGEST_COPY) return;
    // A 3 MiB chunk after 7.5 MiB of copies gets the remaining 0.5 MiB.
    size_t size = std::min<size_t>({end - chunk, LARGEST_CHUNK_COPY, LARGEST_COPY - copied_});
    CopiedChunk copy;
    copy.bytes.resize(size);
    // A failed read leaves the chunk list as it was; frames there are then read one by one.
    if (!CheckedMemory::read(chunk, copy.bytes.data(), size)) return;
    copy.start = chunk;
    copy.end = chunk + size;
    copied_ += size;
    chunks_.push_back(std::move(copy));
  }

  // The chunk before the oldest copied one, copied when `address` is in it.
  bool copy_older_chunk_holding(uintptr_t address) {
    if (chunks_.empty() || chunks_.back().bytes.size() < CHUNK_DATA) return false;
    uintptr_t older = load<uintptr_t>(&chunks_.back().bytes[CHUNK_PREVIOUS]);
    std::array<unsigned char, CHUNK_DATA> header;
    if (!older || !CheckedMemory::read(older, header.data(), header.size())) return false;
    uintptr_t end = older + load<uint64_t>(&header[CHUNK_SIZE]);
    if (address < older + CHUNK_DATA || address + FRAME_HEADER_SIZE > end) return false;
    size_t before = chunks_.size();
    copy_chunk(older, end);
    return chunks_.size() > before;
  }

  std::optional<FrameHeader> frame_at(uintptr_t address) {
    std::array<unsigned char, FRAME_HEADER_SIZE> bytes;
    int chunk = -1;
    for (size_t i = 0; i < chunks_.size() && chunk < 0; ++i) {
      if (chunks_[i].holds(address, FRAME_HEADER_SIZE) && address >= chunks_[i].start + CHUNK_DATA) {
        chunk = static_cast<int>(i);
      }
    }
    if (chunk < 0 && copy_older_chunk_holding(address)) chunk = static_cast<int>(chunks_.size() - 1);
    if (chunk >= 0) {
      std::memcpy(bytes.data(), &chunks_[chunk].bytes[address - chunks_[chunk].start], bytes.size());
    } else if (!CheckedMemory::read(address, bytes.data(), bytes.size())) {
      return std::nullopt;
    }
    return FrameHeader{address,
                       load<uintptr_t>(&bytes[FRAME_F_CODE]),
                       load<uintptr_t>(&bytes[FRAME_PREVIOUS]),
                       load<uintptr_t>(&bytes[FRAME_PREV_INSTR]),
                       bytes[FRAME_IS_ENTRY] != 0,
                       static_cast<char>(bytes[FRAME_OWNER]),
                       chunk};
  }

  // A frame the evaluation loop pushed itself has its caller standing at
  // the call that pushed it. A caller elsewhere (an except clause "calling"
  // what raised) was copied at another instant than the frame above it: the
  // thread returned and called again while its chunk was being copied. The
  // top of the stack is where that happens; the frames below stand still.
  bool callers_at_their_calls(const std::vector<FrameHeader>& walked) const {
    constexpr size_t CHECKED = 4;
    std::array<uint8_t, CHECKED> opcodes{};
    std::vector<CheckedMemory::Read> reads;
    for (size_t i = 0; i + 1 < walked.size() && i < CHECKED; ++i) {
      const FrameHeader& callee = walked[i];
      if (callee.is_entry || callee.owner != FRAME_OWNED_BY_THREAD) continue;
      reads.push_back({walked[i + 1].prev_instr - CALL_OPCODE_BEFORE_PREV_INSTR, &opcodes[reads.size()], 1});
    }
    if (CheckedMemory::read_many(reads) != reads.size()) return false;
    for (size_t i = 0; i < reads.size(); ++i) {
      if (!pushes_a_frame_inline(opcodes[i])) return false;
    }
    return true;
  }

  // Each code object once: a code object, with its slot read.
  bool read_code_headers(const std::vector<FrameHeader>& walked) {
    codes_.clear();
    for (const FrameHeader& frame : walked) codes_.try_emplace(frame.code);
    std::vector<uintptr_t> addresses;
    std::vector<std::array<unsigned char, CODE_CODE_ADAPTIVE>> headers(codes_.size());
    std::vector<CheckedMemory::Read> reads;
    for (auto& [address, code] : codes_) {
      reads.push_back({address, headers[addresses.size()].data(), CODE_CODE_ADAPTIVE});
      addresses.push_back(address);
    }
    if (CheckedMemory::read_many(reads) != reads.size()) return false;

    long index = code_extra_index();
    std::vector<std::array<uint64_t, 2>> slots(codes_.size());
    std::vector<CheckedMemory::Read> slot_reads;
    for (size_t i = 0; i < addresses.size(); ++i) {
      const unsigned char* h = headers[i].data();
      CodeHeader& code = codes_[addresses[i]];
      if (load<uintptr_t>(h + OBJECT_TYPE) != reinterpret_cast<uintptr_t>(&PyCode_Type)) return false;
      code.stack_size = load<int32_t>(h + CODE_STACKSIZE);
      code.locals = load<int32_t>(h + CODE_NLOCALSPLUS);
      code.first_traceable = load<int32_t>(h + CODE_FIRSTTRACEABLE);
      code.code_units = load<int64_t>(h + VAROBJECT_SIZE);
      code.extra = load<uintptr_t>(h + CODE_EXTRA);
      if (code.stack_size < 0 || code.locals < 0 || code.first_traceable < 0 || code.code_units <= 0) return false;
      code.valid = true;
      if (code.extra && index >= 0) {
        // The slot count, then the slot.
        slot_reads.push_back({code.extra, &slots[i][0], 8});
        slot_reads.push_back({code.extra + 8 + 8 * static_cast<uintptr_t>(index), &slots[i][1], 8});
      }
    }
    size_t read = CheckedMemory::read_many(slot_reads);
    size_t next = 0;
    for (size_t i = 0; i < addresses.size(); ++i) {
      CodeHeader& code = codes_[addresses[i]];
      if (code.extra && index >= 0) {
        bool whole = next + 2 <= read;
        next += 2;
        if (whole && static_cast<int64_t>(slots[i][0]) > index && slots[i][1] != 0 &&
            function_may_have_been_sighted(slots[i][1] - 1)) {
          code.id = slots[i][1] - 1;
        }
      }
      // One no thread labelled is looked up by what identifies it.
      if (code.id == UNKNOWN_FUNCTION_ID) code.signature = code_signature(headers[i].data());
    }
    return true;
  }

  uint64_t function_id(uintptr_t address) {
    CodeHeader& code = codes_[address];
    if (code.id != UNKNOWN_FUNCTION_ID) return code.id;
    code.id = code_ids_.find(address, code.signature);
    if (code.id != UNKNOWN_FUNCTION_ID) return code.id;
    code.id = identify_code_object<CheckedMemory>(address);
    if (code.id != UNKNOWN_FUNCTION_ID) code_ids_.keep(address, code.signature, code.id);
    return code.id;
  }

  const ThreadEntry& entry_;
  CodeIdCache& code_ids_;
  std::vector<CopiedChunk> chunks_;
  size_t copied_ = 0;
  std::map<uintptr_t, CodeHeader> codes_;
};

}  // namespace

uint64_t CodeIdCache::find(uintptr_t code, uint64_t signature) const {
  auto found = known_.find(code);
  return found != known_.end() && found->second.signature == signature ? found->second.id : UNKNOWN_FUNCTION_ID;
}

void CodeIdCache::keep(uintptr_t code, uint64_t signature, uint64_t id) {
  // Bounded for a program that makes code without end; what is dropped is
  // read again.
  constexpr size_t MOST_KEPT = size_t{1} << 16;
  if (known_.size() >= MOST_KEPT) known_.clear();
  known_[code] = {signature, id};
}

std::vector<PythonThreadStack> ThreadStackReader::read_all(const std::function<bool(GlobalThreadId)>& ran) {
  std::vector<PythonThreadStack> stacks;
  ReadingThreads reading;
  if (!reading) return stacks;
  std::vector<ThreadEntry> threads = list_threads();
  const uintptr_t gil_holder = gil_holder_state();
  std::unordered_map<uint64_t, Remembered> seen;
  seen.reserve(threads.size());
  std::unordered_map<uint64_t, size_t> position;  // of each thread's entry in `stacks`
  position.reserve(threads.size());
  for (const ThreadEntry& entry : threads) {
    std::shared_ptr<const memtrack::Callstack> callstack;
    // A thread that has not run since it was read has the frames it had.
    if (auto last = last_.find(entry.thread.value); last != last_.end() && last->second.state == entry.state &&
                                                    last->second.cframe == entry.cframe && !ran(entry.thread)) {
      callstack = last->second.stack;
    } else {
      ThreadReader reader(entry, code_ids_);
      std::optional<memtrack::Callstack> read;
      for (int attempt = 0; attempt < ATTEMPTS && !read; ++attempt) read = reader.attempt();
      if (read) callstack = std::make_shared<const memtrack::Callstack>(std::move(*read));
    }
    // A state made for a thread about to start names its maker until then:
    // the maker's own entry is the one with frames.
    auto [at, first] = position.try_emplace(entry.thread.value, stacks.size());
    if (first) {
      if (callstack) seen[entry.thread.value] = {entry.state, entry.cframe, callstack};
      stacks.push_back({entry.thread, std::move(callstack), entry.state == gil_holder});
      continue;
    }
    PythonThreadStack& same = stacks[at->second];
    if (same.callstack && same.callstack->calls().empty()) {
      // Two states under one id: neither is kept for the next read.
      seen.erase(entry.thread.value);
      same.callstack = std::move(callstack);
      same.holds_gil = same.holds_gil || entry.state == gil_holder;
    }
  }
  last_ = std::move(seen);
  return stacks;
}

// The threads that would have lowered the count do not exist in the child; left alone, it would
// keep stop_reading_threads_at_exit() waiting forever. The calling thread must not be in a read
// itself, or its own decrement would take the count to -1.
void forget_reads_in_progress_after_fork() { READERS.store(0); }

// Must not run on a thread that is inside python_thread_stacks(), as it would wait for itself.
void stop_reading_threads_at_exit() {
  INTERPRETER_EXITING.store(true);
  while (READERS.load() != 0) std::this_thread::yield();
}

}  // namespace corvelant::python
