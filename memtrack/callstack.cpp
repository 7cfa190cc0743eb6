/*
 * Turns call stacks into folded text, one frame after another, and writes and reads them in the
 * wire format. For text, each call site is looked up as a function, file and line, and characters
 * that would break the folded format are replaced. Text meant for post-processing also carries the
 * source line, escaped, as a part of its own behind a marker. A caller may pass a FrameTexts so
 * that a frame met before is not looked up again.
 */
#include "memtrack/callstack.h"

#include <fmt/format.h>

namespace memtrack {
namespace {

constexpr std::string_view ESCAPED_SPACE = "\u12E4";
constexpr std::string_view ESCAPED_SEMICOLON = "\uFF1B";
constexpr std::string_view SOURCE_LINE_MARKER = "\u2800";
constexpr std::string_view ESCAPED_LINE_BREAK = "\u2424";

bool is_unicode_whitespace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the trailing whitespace of a UTF-8 text.
std::string_view trim_end(std::string_view s) {
  // Steps back one UTF-8 character at a time and returns a view of the text without its trailing
  // whitespace. For 78 E3 80 80 the start moves back over two continuation bytes to E3, the three
  // bytes decode to U+3000 and are dropped, and 78 ('x') ends the loop.
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    auto lead = static_cast<uint8_t>(s[start]);
    uint32_t cp;
    size_t len = end - start;
    if (len == 1) {
      cp = lead;
    } else if (len == 2) {
      cp = ((lead & 0x1F) << 6) | (static_cast<uint8_t>(s[start + 1]) & 0x3F);
    } else if (len == 3) {
      cp = ((lead & 0x0F) << 12) | ((static_cast<uint8_t>(s[start + 1]) & 0x3F) << 6) |
           (static_cast<uint8_t>(s[start + 2]) & 0x3F);
    } else {
      break;  // nothing of four bytes is whitespace
    }
    if (!is_unicode_whitespace(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

// A file or function name as one frame of the folded text: a ';' would
// split it, a line break end the line.
std::string frame_safe(std::string_view text) {
  // Most names need no change and are copied whole. In the loop below, "\r\n" becomes two marks,
  // one for each character.
  if (text.find_first_of(";\n\r") == std::string_view::npos) return std::string(text);
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case ';': out += ESCAPED_SEMICOLON; break;
      case '\n':
      case '\r': out += ESCAPED_LINE_BREAK; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

// Trimming comes first, so a line break at the end is dropped and not escaped, while the
// indentation is kept. A tab becomes eight escaped spaces whatever its column: "\tx; \n" gives
// eight of them, then x and an escaped semicolon.
std::string escape_source_line(std::string_view line) {
  std::string out;
  for (char ch : trim_end(line)) {
    switch (ch) {
      case ' ': out += ESCAPED_SPACE; break;
      case '\t':
        for (int i = 0; i < 8; ++i) out += ESCAPED_SPACE;
        break;
      case ';': out += ESCAPED_SEMICOLON; break;
      default: out += ch;
    }
  }
  return out;
}

namespace {

std::string frame_text(const CallSiteId& call, bool to_be_post_processed, const ReadFunctionLocations& functions,
                       const LineCacher& line_cacher) {
  FunctionLocation where = functions.get_function_and_filename_and_display_filename(call.function);
  uint32_t line = call.line_number.get_line_number();
  const std::string file = frame_safe(where.display_filename), function = frame_safe(where.function);
  if (!to_be_post_processed) return fmt::format("{}:{} ({})", file, line, function);
  std::string code;
  if (line != 0) {
    if (auto source = line_cacher.get_source_line(where.filename, line)) code = escape_source_line(*source);
  }
  // The marker is written even when no source was found, so each post-processed call gives two
  // parts split by ';'.
  return fmt::format("{}:{} ({});{}{}", file, line, function, SOURCE_LINE_MARKER, code);
}

}  // namespace

std::string Callstack::as_string(bool to_be_post_processed, const ReadFunctionLocations& functions,
                                 std::string_view separator, const LineCacher& line_cacher,
                                 FrameTexts* texts) const {
  if (calls_.empty()) return "[No Python stack]";
  std::string out;
  for (size_t i = 0; i < calls_.size(); ++i) {
    const CallSiteId& call = calls_[i];
    if (i > 0) out += separator;
    // The flag is part of the lookup because the same call site has a different text in each form.
    if (const std::string* known = texts ? texts->find(call, to_be_post_processed) : nullptr) {
      out += *known;
      continue;
    }
    std::string text = frame_text(call, to_be_post_processed, functions, line_cacher);
    out += text;
    // Moved from only after it was appended to the output.
    if (texts) texts->add(call, to_be_post_processed, std::move(text));
  }
  return out;
}

// decode reads the fields in this same order, so the two must change together: the count, the
// calls, a flag, and the two halves of the cached id only when the flag is true.
void Callstack::encode(wire::Writer& w) const {
  w.length(calls_.size());
  for (const auto& call : calls_) call.encode(w);
  w.boolean(cached_callstack_id_.has_value());
  if (cached_callstack_id_) {
    w.u32(cached_callstack_id_->first);
    w.u32(cached_callstack_id_->second);
  }
}

Callstack Callstack::decode(wire::Reader& r) {
  Callstack c;
  uint64_t n = r.length(sizeof(CallSiteId));
  c.calls_.reserve(n);
  for (uint64_t i = 0; i < n; ++i) c.calls_.push_back(CallSiteId::decode(r));
  if (r.boolean()) {
    uint32_t a = r.u32();
    uint32_t b = r.u32();
    c.cached_callstack_id_ = CachedId{a, b};
  }
  return c;
}

}  // namespace memtrack
