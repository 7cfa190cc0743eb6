#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvelant::python {

// A source file's lines as the interpreter's linecache gives them
// (universal newlines, every line ending in '\n'), kept as one text: a
// report may hold the sources of hundreds of files at once. A file's lines
// are found as far as they are asked for: a report asks for a few lines of
// each file, and a pandas job's stacks go through megabytes of source.
class SourceLines {
 public:
  SourceLines() = default;
  // Lines of a text with '\n' line ends that ends in one.
  explicit SourceLines(std::string text) : text_(std::move(text)) {}
  void append(std::string_view line);
  // Line `index` (from 0) with its '\n'; none past the last line.
  std::optional<std::string_view> line(size_t index) const;
  // How many lines there are (finds them all).
  size_t size() const;

 private:
  // Finds the starts of lines up to line `index`.
  void find_up_to(size_t index) const;

  std::string text_;
  mutable std::vector<size_t> starts_;
  // Where the line after the last one found starts.
  mutable size_t found_to_ = 0;
};

// The lines of a file's text; none when it is not UTF-8 or declares another
// encoding: linecache decodes those.
std::optional<SourceLines> utf8_source_lines(std::string text);

// The file's text; none when it is not a regular file that can be read.
std::optional<std::string> read_regular_file(const std::string& path);

}  // namespace corvelant::python
