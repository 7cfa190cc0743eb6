#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memtrack/function_locations.h"
#include "memtrack/util/hashing.h"
#include "memtrack/util/wire.h"

// The values in which the whole system speaks about Python call stacks.
namespace memtrack {

// A Python function (or, for threads without Python code, the shared
// library that started the thread). Opaque 64-bit value.
struct FunctionId {
  uint64_t value = 0;

  static constexpr FunctionId of(uint64_t v) { return FunctionId{v}; }
  constexpr uint64_t as_u64() const { return value; }
  friend constexpr bool operator==(FunctionId, FunctionId) = default;
  friend constexpr auto operator<=>(FunctionId, FunctionId) = default;
};

inline uint64_t keyed_hash(FunctionId id, uint64_t seed) { return keyed_hash(id.value, seed); }

// Where in a function a frame is: a line number, or (until the call-stack
// cleanup turns it into one) a byte offset into the function's bytecode.
class LineNumberInfo {
 public:
  enum class Kind : uint32_t { LineNumber = 0, BytecodeIndex = 1 };

  static constexpr LineNumberInfo line_number(uint32_t line) { return {Kind::LineNumber, line}; }
  static constexpr LineNumberInfo bytecode_index(int32_t offset) {
    return {Kind::BytecodeIndex, static_cast<uint32_t>(offset)};
  }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_bytecode_index() const { return kind_ == Kind::BytecodeIndex; }
  constexpr int32_t bytecode_offset() const { return static_cast<int32_t>(payload_); }
  // The line; 0 for a bytecode index.
  constexpr uint32_t get_line_number() const { return kind_ == Kind::LineNumber ? payload_ : 0; }

  friend constexpr bool operator==(const LineNumberInfo&, const LineNumberInfo&) = default;

  void encode(wire::Writer& w) const {
    w.variant(static_cast<uint32_t>(kind_));
    w.u32(payload_);
  }
  static LineNumberInfo decode(wire::Reader& r) {
    auto kind = static_cast<Kind>(r.variant(2));
    return {kind, r.u32()};
  }

 private:
  constexpr LineNumberInfo(Kind kind, uint32_t payload) : kind_(kind), payload_(payload) {}
  Kind kind_;
  uint32_t payload_;
};

// One frame. Laid out as its 16-byte wire form, so a list of frames can be
// hashed in one pass over its memory.
struct CallSiteId {
  FunctionId function;
  LineNumberInfo line_number = LineNumberInfo::line_number(0);

  CallSiteId(FunctionId f, LineNumberInfo l) : function(f), line_number(l) {}
  friend bool operator==(const CallSiteId&, const CallSiteId&) = default;

  void encode(wire::Writer& w) const {
    w.u64(function.value);
    line_number.encode(w);
  }
  static CallSiteId decode(wire::Reader& r) {
    FunctionId f{r.u64()};
    return {f, LineNumberInfo::decode(r)};
  }
};
static_assert(sizeof(CallSiteId) == 16);

inline uint64_t keyed_hash(const CallSiteId& call, uint64_t seed) { return hash_bytes(&call, sizeof call, seed); }

class LineCacher;
class FrameTexts;

// A call stack, outermost frame first. Equality and hashing use the frames
// only; the cached id is carried along and never read.
class Callstack {
 public:
  using CachedId = std::pair<uint32_t, uint32_t>;

  Callstack() = default;
  static Callstack from_vec(std::vector<CallSiteId> calls) {
    Callstack c;
    c.calls_ = std::move(calls);
    return c;
  }

  const std::vector<CallSiteId>& calls() const { return calls_; }
  std::vector<CallSiteId> to_vec() const { return calls_; }
  bool empty() const { return calls_.empty(); }
  const std::optional<CachedId>& cached_callstack_id() const { return cached_callstack_id_; }
  void set_cached_callstack_id(std::optional<CachedId> id) { cached_callstack_id_ = id; }

  friend bool operator==(const Callstack& a, const Callstack& b) { return a.calls_ == b.calls_; }

  // The folded-stack text: frames joined with `separator`. The annotated
  // form (to_be_post_processed) adds each frame's source line as a frame of
  // its own, escaped so the flame-graph renderer never splits it. Frames
  // found in `texts` are not made again; those made are added to it.
  std::string as_string(bool to_be_post_processed, const ReadFunctionLocations& functions,
                        std::string_view separator, const LineCacher& line_cacher,
                        FrameTexts* texts = nullptr) const;

  uint64_t hash(uint64_t seed) const { return hash_bytes(calls_.data(), calls_.size() * sizeof(CallSiteId), seed); }

  void encode(wire::Writer& w) const;
  static Callstack decode(wire::Reader& r);

 private:
  std::vector<CallSiteId> calls_;
  std::optional<CachedId> cached_callstack_id_;
};

inline uint64_t keyed_hash(const Callstack& c, uint64_t seed) { return c.hash(seed); }

// The texts of frames already made, in either form, for the stacks of one
// report: they share most of their frames, each looked up (its function's
// names, its source line) and escaped once.
class FrameTexts {
 public:
  const std::string* find(const CallSiteId& call, bool to_be_post_processed) const {
    const auto& texts = texts_[to_be_post_processed];
    auto it = texts.find(call);
    return it == texts.end() ? nullptr : &it->second;
  }
  void add(const CallSiteId& call, bool to_be_post_processed, std::string text) {
    texts_[to_be_post_processed].emplace(call, std::move(text));
  }

 private:
  HashMap<CallSiteId, std::string> texts_[2] = {random_hashmap<CallSiteId, std::string>(),
                                                random_hashmap<CallSiteId, std::string>()};
};

// Fetches a line of source text; nullopt when it cannot.
class LineCacher {
 public:
  virtual ~LineCacher() = default;
  virtual std::optional<std::string> get_source_line(std::string_view filename, uint32_t line) const = 0;
};

// Escapes a source line for the annotated folded form: trailing whitespace
// removed, spaces and tabs made U+12E4, ";" made U+FF1B.
std::string escape_source_line(std::string_view line);

}  // namespace memtrack

template <>
struct std::hash<memtrack::Callstack> {
  size_t operator()(const memtrack::Callstack& c) const { return c.hash(0); }
};
