/*
 * Checks how Python source is split into lines and which files may be read without the
 * interpreter. The first test asks for lines by index, out of order and past the end. The second
 * writes small files, has one Python process print what linecache returns for them, and compares
 * that with the lines read directly. Files in another encoding must give no lines at all.
 */
#include "src/python/source_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvelant::python {
namespace {

// Dereferencing is valid because each index is below size(), and line() gives nullopt only past
// the end.
std::vector<std::string> as_vector(const SourceLines& lines) {
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) out.emplace_back(*lines.line(i));
  return out;
}

// Lines are found as far as they are asked for, in any order.
TEST(SourceLines, LinesAskedForOutOfOrderAndPastTheEnd) {
  SourceLines lines(std::string("a = 1\nb = 2\nc = 3\n"));
  EXPECT_EQ(lines.line(2), "c = 3\n");
  EXPECT_EQ(lines.line(0), "a = 1\n");
  EXPECT_EQ(lines.line(1), "b = 2\n");
  EXPECT_EQ(lines.line(3), std::nullopt);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(SourceLines(std::string()).line(0), std::nullopt);
  SourceLines appended;
  appended.append("x\n");
  appended.append("y\n");
  EXPECT_EQ(appended.line(1), "y\n");
  EXPECT_EQ(appended.size(), 2u);
}

// The interpreter's linecache is the oracle: a file read directly gives the
// lines it gives, and a file it would decode otherwise is left to it.
TEST(SourceLinesOracle, ReadsFilesAsLinecacheDoes) {
  struct Case {
    const char* name;
    std::string text;
    // Whether utf8_source_lines should return lines; false leaves the file to the interpreter.
    bool read_directly;
  };
  // An encoding cookie counts on line one, or on line two when line one holds no code: after a
  // blank line cp1252 is honoured, after x = 1 latin-1 is not. Linecache turns \r\n and a lone \r
  // into \n and ends an unfinished last line with \n, so b = 2 is expected as b = 2\n.
  const std::vector<Case> cases = {
      {"plain", "import os\nx = 1  # é\n", true},
      {"no final newline", "a = 1\nb = 2", true},
      {"empty", "", true},
      {"crlf and lone cr", "a = 1\r\nb = 2\rc = 3\r\n\r\n", true},
      {"bom", "\xEF\xBB\xBF" "a = 'ü'\n", true},
      {"utf-8 cookie", "# -*- coding: utf-8 -*-\ns = 'ü'\n", true},
      {"utf_8 cookie on line two", "#!/usr/bin/env python3\n# coding=UTF_8\ns = 1\n", true},
      {"cookie after code is no cookie", "x = 1\n# coding: latin-1\n", true},
      {"latin-1 cookie", "# coding: latin-1\ns = '\xe9'\n", false},
      {"cp1252 cookie on line two", "\n# vim: set fileencoding=cp1252 :\ns = '\x80'\n", false},
      {"not utf-8", "s = '\xff\xfe'\n", false},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("corvelant-source-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string command = std::string(CORVELANT_PYTHON) +
                        " -c 'import json, linecache, sys; print(json.dumps([linecache.getlines(p) for p in sys.argv[1:]]))'";
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto path = dir / (std::to_string(i) + ".py");
    // Binary mode keeps the bytes as written, and the temporary stream closes at the end of the
    // statement, so the file is complete before Python opens it.
    std::ofstream(path, std::ios::binary) << cases[i].text;
    command += " " + path.string();
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0);
  // The paths were passed in the order of the cases, so expected[i] belongs to cases[i].
  const auto expected = nlohmann::json::parse(output);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto text = read_regular_file((dir / (std::to_string(i) + ".py")).string());
    ASSERT_TRUE(text);
    auto lines = utf8_source_lines(*text);
    // Where no lines are due, this is the whole check, and the interpreter's answer goes unused.
    ASSERT_EQ(lines.has_value(), cases[i].read_directly);
    if (lines) EXPECT_EQ(as_vector(*lines), expected[i].get<std::vector<std::string>>());
  }
  EXPECT_FALSE(read_regular_file(dir.string()));  // a directory
  EXPECT_FALSE(read_regular_file((dir / "missing.py").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvelant::python
