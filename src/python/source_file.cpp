/*
 * Reads source files and splits them into lines on demand. utf8_source_lines strips the mark,
 * checks the encoding and evens out line ends before building SourceLines, whose search knows only
 * '\n'. The index is mutable, so even the const calls line() and size() may change it, and threads
 * sharing an object must take turns.
 */
#include "src/python/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <regex>

#include "memtrack/util/utf8.h"
#include "src/util/error.h"
#include "src/util/unique_fd.h"

namespace corvelant::python {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// An encoding declaration ("# -*- coding: latin-1 -*-") names something
// other than UTF-8. Only the first two lines may hold one, the second only
// after a blank or comment line.
bool declares_other_encoding(const SourceLines& lines) {
  static const std::regex cookie(R"(^[ \t\f]*#.*?coding[:=][ \t]*([-\w.]+))");
  for (size_t i = 0; i < 2; ++i) {
    const std::optional<std::string_view> text = lines.line(i);
    if (!text) break;
    const std::string line(*text);
    std::smatch match;
    if (std::regex_search(line, match, cookie)) {
      std::string name;
      // Folding case and '_' turns "UTF_8" into "utf-8", which is accepted; "utf-8-sig" passes by
      // its prefix, while "latin-1" makes this return true.
      for (char c : match[1].str()) name += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return !(name == "utf-8" || name == "utf8" || name.starts_with("utf-8-"));
    }
    // A blank line gives npos and lets the loop go on; code on the first line ends the search.
    const size_t first = line.find_first_not_of(" \t\f\r\n");
    if (first != std::string::npos && line[first] != '#') return false;
  }
  return false;
}

// "\r\n" and a lone "\r" become "\n", as text-mode reading does.
std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

}  // namespace

void SourceLines::find_up_to(size_t index) const {
  // For "a\nbc\n", asking for index 0 records start 0 and leaves found_to_ at 2; index 1 then
  // records 2 and moves it to 5.
  while (starts_.size() <= index && found_to_ < text_.size()) {
    starts_.push_back(found_to_);
    const size_t end = text_.find('\n', found_to_);
    found_to_ = end == std::string::npos ? text_.size() : end + 1;
  }
}

void SourceLines::append(std::string_view line) {
  // Earlier starts must all be recorded first, or the new line would get too low an index.
  find_up_to(SIZE_MAX);
  starts_.push_back(text_.size());
  text_ += line;
  found_to_ = text_.size();
}

std::optional<std::string_view> SourceLines::line(size_t index) const {
  find_up_to(index);
  if (index >= starts_.size()) return std::nullopt;
  const size_t end = index + 1 < starts_.size() ? starts_[index + 1] : found_to_;
  // The view points into text_, so a later append may leave it dangling.
  return std::string_view(text_).substr(starts_[index], end - starts_[index]);
}

size_t SourceLines::size() const {
  find_up_to(SIZE_MAX);
  return starts_.size();
}

std::optional<SourceLines> utf8_source_lines(std::string text) {
  if (std::string_view(text).starts_with(UTF8_BOM)) text.erase(0, UTF8_BOM.size());
  if (!memtrack::utf8::is_valid(text)) return std::nullopt;
  if (text.find('\r') != std::string::npos) text = universal_newlines(text);
  if (!text.empty() && text.back() != '\n') text += '\n';
  SourceLines lines(std::move(text));
  if (declares_other_encoding(lines)) return std::nullopt;
  return lines;
}

std::optional<std::string> read_regular_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, before fstat can turn it
  // down.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  try {
    return read_to_end(fd.get());
  } catch (const IoError&) {
    return std::nullopt;
  }
}

}  // namespace corvelant::python
