#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvelant::python {

// A source file's lines as the interpreter's linecache gives them
// (universal newlines, every line ending in '\n'), kept
// as one text: a report may hold the sources of hundreds of files at once.
class SourceLines {
 public:
  SourceLines() = default;
  // Lines of a text with '\n' line ends that ends in one.
  explicit SourceLines(std::string text);
  void append(std::string_view line);
  size_t size() const { return starts_.size(); }
  // Line `index` (from 0) with its '\n'.
  std::string_view line(size_t index) const;

 private:
  std::string text_;
  std::vector<size_t> starts_;
};

// The lines of a file's text; none when it is not UTF-8 or declares another
// encoding: linecache decodes those.
std::optional<SourceLines> utf8_source_lines(std::string text);

// The file's text; none when it is not a regular file that can be read.
std::optional<std::string> read_regular_file(const std::string& path);

}  // namespace corvelant::python
