/*
 * Rebuilds a function's identity from the raw bytes of its code object, and remembers which
 * function ids this process has come across. read_code_identity copies the object's header through
 * the Memory policy, checks its type, then follows the pointers found there into read_text and
 * read_bytes, which check their own targets the same way. A failed read, an unexpected type or an
 * implausible length ends in nullopt, so bytes that don't look like a code object yield no
 * identity. The second half is a fixed table of atomics shared by all threads; both sighting
 * functions must walk it in the same probe order.
 */
#include "src/python/code_identity.h"

#include <array>
#include <atomic>

#include "memtrack/util/utf8.h"
#include "src/native/cpython_layer.h"
#include "src/python/checked_memory.h"
#include "src/python/cpython.h"

namespace corvelant::python {
namespace {

using namespace cpython311;

// Beyond any file name or function name; a longer one is not read.
constexpr int64_t LONGEST_TEXT = 1 << 16;
// Bounds the buffer allocated for a size that may come from memory reused since: at most 4 MiB.
constexpr int64_t LONGEST_LINETABLE = 1 << 22;

template <typename T>
T load(const unsigned char* bytes) {
  // Copied rather than cast, since a field in a byte buffer need not be aligned for T.
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

uintptr_t type_address(PyTypeObject& type) { return reinterpret_cast<uintptr_t>(&type); }

// As UTF-8 with lone surrogates passed through, then made valid: what
// encoding with "surrogatepass" and replacing what is not UTF-8 gives.
void append_code_point(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC here. A lone surrogate also takes this branch (U+D800 gives ED A0
    // 80), which is not valid UTF-8 and is replaced at the end of read_text.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

template <typename Memory>
std::optional<std::string> read_text(uintptr_t object) {
  std::array<unsigned char, UNICODE_ASCII_DATA> header;
  if (!Memory::read(object, header.data(), header.size())) return std::nullopt;
  // The exact type is compared, so an instance of a str subclass is refused too.
  if (load<uintptr_t>(&header[OBJECT_TYPE]) != type_address(PyUnicode_Type)) return std::nullopt;
  auto length = load<int64_t>(&header[UNICODE_LENGTH]);
  unsigned kind = 0;
  bool compact = false, ascii = false;
  decode_unicode_state(load<uint32_t>(&header[UNICODE_STATE]), &kind, &compact, &ascii);
  // Checked before the casts to size_t below, where a negative length would turn into a huge one.
  if (!compact || length < 0 || length > LONGEST_TEXT) return std::nullopt;
  if (ascii) {
    std::string text(static_cast<size_t>(length), '\0');
    if (!Memory::read(object + UNICODE_ASCII_DATA, text.data(), text.size())) return std::nullopt;
    return text;
  }
  // The kind is the width of a unit in bytes. Another value must stop here: the loop below takes
  // whatever is not 1 or 2 as 4, and would run past the end of `units` for a kind of 3.
  if (kind != 1 && kind != 2 && kind != 4) return std::nullopt;
  std::string units(static_cast<size_t>(length) * kind, '\0');
  if (!Memory::read(object + UNICODE_COMPACT_DATA, units.data(), units.size())) return std::nullopt;
  std::string text;
  // Enough for any width: a one-byte unit grows to at most two bytes, a two-byte unit to three,
  // and a four-byte unit stays within four.
  text.reserve(units.size() * 2);
  for (size_t i = 0; i < static_cast<size_t>(length); ++i) {
    // Without the unsigned cast, 0xE9 could be sign-extended to 0xFFFFFFE9 instead of encoding as
    // C3 A9.
    uint32_t c = kind == 1   ? static_cast<unsigned char>(units[i])
                 : kind == 2 ? load<uint16_t>(reinterpret_cast<const unsigned char*>(units.data()) + 2 * i)
                             : load<uint32_t>(reinterpret_cast<const unsigned char*>(units.data()) + 4 * i);
    append_code_point(text, c);
  }
  return memtrack::utf8::is_valid(text) ? text : memtrack::utf8::lossy(text);
}

template <typename Memory>
std::optional<std::string> read_bytes(uintptr_t object) {
  std::array<unsigned char, BYTES_DATA> header;
  if (!Memory::read(object, header.data(), header.size())) return std::nullopt;
  if (load<uintptr_t>(&header[OBJECT_TYPE]) != type_address(PyBytes_Type)) return std::nullopt;
  auto size = load<int64_t>(&header[VAROBJECT_SIZE]);
  if (size < 0 || size > LONGEST_LINETABLE) return std::nullopt;
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!Memory::read(object + BYTES_DATA, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

}  // namespace

std::string shown_function_name(std::string_view qualified_name) {
  // A method with its class ("Portfolio.rebalance"), a nested function with
  // the one it is in ("main.helper"), without the "<locals>" between them.
  constexpr std::string_view LOCALS = "<locals>.";
  std::string shown;
  shown.reserve(qualified_name.size());
  for (size_t at = 0; at < qualified_name.size();) {
    // Dropped only at the start of a dotted part, so a part that merely ends in this text keeps
    // it.
    if (qualified_name.substr(at).starts_with(LOCALS) && (at == 0 || qualified_name[at - 1] == '.')) {
      at += LOCALS.size();
    } else {
      shown += qualified_name[at++];
    }
  }
  return shown;
}

template <typename Memory>
std::optional<CodeIdentity> read_code_identity(uintptr_t code) {
  // One read takes the type and the fields together; a null field pointer then fails in
  // Memory::read.
  std::array<unsigned char, CODE_EXTRA> header;
  if (!Memory::read(code, header.data(), header.size())) return std::nullopt;
  if (load<uintptr_t>(&header[OBJECT_TYPE]) != type_address(PyCode_Type)) return std::nullopt;
  auto filename = read_text<Memory>(load<uintptr_t>(&header[CODE_FILENAME]));
  auto name = read_text<Memory>(load<uintptr_t>(&header[CODE_QUALNAME]));
  if (name) *name = shown_function_name(*name);
  auto linetable = read_bytes<Memory>(load<uintptr_t>(&header[CODE_LINETABLE]));
  if (!filename || !name || !linetable) return std::nullopt;
  return CodeIdentity{std::move(*filename), std::move(*name), load<int32_t>(&header[CODE_FIRSTLINENO]),
                      std::move(*linetable)};
}

// The template's body is visible only here, so another Memory policy needs its own instantiation.
template std::optional<CodeIdentity> read_code_identity<CheckedMemory>(uintptr_t);
template std::optional<CodeIdentity> read_code_identity<DirectMemory>(uintptr_t);

namespace {

// Open addressing over ids; 0 marks a free slot. Never cleared: a forked
// child's functions are known to the job already.
constexpr size_t SIGHTING_SLOTS = size_t{1} << 16, SIGHTING_PROBES = 32;
std::atomic<uint64_t> sighted[SIGHTING_SLOTS];

// Id 0 is stored under a substitute, because a 0 in the table means a free slot.
uint64_t sighting_key(uint64_t id) { return id ? id : 0x9e3779b97f4a7c15ull; }
// The shift leaves 16 bits, 0 to 65535, which matches SIGHTING_SLOTS; the two must change
// together.
size_t first_sighting_slot(uint64_t key) { return static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 48); }

}  // namespace

bool first_sighting_of_function(uint64_t id) noexcept {
  uint64_t key = sighting_key(id);
  size_t start = first_sighting_slot(key);
  for (size_t probe = 0; probe < SIGHTING_PROBES; ++probe) {
    // The mask wraps the walk: from slot 65535 the next probe is slot 0.
    std::atomic<uint64_t>& slot = sighted[(start + probe) & (SIGHTING_SLOTS - 1)];
    uint64_t there = slot.load(std::memory_order_relaxed);
    // A failed exchange loads the slot's present value into `there`, so the next line notices when
    // another thread has just stored the same id. Of threads racing for one free slot with the
    // same id, one gets true. The strong form matters: a spurious failure would leave 0 in `there`
    // and move on past a free slot.
    if (there == 0 && slot.compare_exchange_strong(there, key, std::memory_order_relaxed)) return true;
    if (there == key) return false;
  }
  // Crowded: telling the state thread again does no harm.
  return true;
}

bool function_may_have_been_sighted(uint64_t id) noexcept {
  uint64_t key = sighting_key(id);
  size_t start = first_sighting_slot(key);
  for (size_t probe = 0; probe < SIGHTING_PROBES; ++probe) {
    uint64_t there = sighted[(start + probe) & (SIGHTING_SLOTS - 1)].load(std::memory_order_relaxed);
    if (there == key) return true;
    // An id goes into the first free slot on its path and slots are never emptied, so it cannot
    // lie beyond a free one.
    if (there == 0) return false;
  }
  return true;  // crowded: it may have been kept nowhere
}

}  // namespace corvelant::python
