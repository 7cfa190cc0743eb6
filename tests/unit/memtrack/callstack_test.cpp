/*
 * Checks how call stacks are printed, compared and given ids. Two in-memory maps answer the
 * lookups of function names and source lines, so a printed stack depends only on what the test put
 * in them. The printing tests join frames with a semicolon, in a plain form and in an annotated
 * one that follows each frame with its source code. The later tests cover equality, hashing and an
 * interner that numbers distinct stacks from 0.
 */
#include "memtrack/callstack.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "memtrack/interner.h"

namespace memtrack {
namespace {

class FakeFunctions : public ReadFunctionLocations {
 public:
  // The three strings are the function name, the full path and the display path, in that order.
  // Source lines are looked up by the full path, while the display path is what gets printed.
  std::map<uint64_t, std::array<std::string, 3>> functions;
  FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const override {
    auto it = functions.find(id.as_u64());
    if (it == functions.end()) return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
    return {it->second[0], it->second[1], it->second[2]};
  }
};

class FakeLines : public LineCacher {
 public:
  std::map<std::pair<std::string, uint32_t>, std::string> lines;
  std::optional<std::string> get_source_line(std::string_view file, uint32_t line) const override {
    auto it = lines.find({std::string(file), line});
    // nullopt means there is no such line, which callers can tell apart from a line that is empty.
    if (it == lines.end()) return std::nullopt;
    return it->second;
  }
};

Callstack stack(std::initializer_list<CallSiteId> calls) { return Callstack::from_vec(calls); }

// main and load, both in /src/analysis.py.
FakeFunctions analysis_functions() {
  FakeFunctions functions;
  functions.functions[1] = {"main", "/src/analysis.py", "analysis.py"};
  functions.functions[2] = {"load", "/src/analysis.py", "analysis.py"};
  return functions;
}
CallSiteId at_line(uint64_t f, uint32_t line) { return {FunctionId::of(f), LineNumberInfo::line_number(line)}; }

TEST(CallstackText, PlainAndAnnotatedForms) {
  FakeFunctions functions = analysis_functions();
  FakeLines lines;
  lines.lines[{"/src/analysis.py", 12}] = "    x = f(a; b)\n";
  Callstack c = stack({at_line(1, 3), at_line(2, 12)});

  EXPECT_EQ(c.as_string(false, functions, ";", lines), "analysis.py:3 (main);analysis.py:12 (load)");
  std::string escaped = "\u12E4\u12E4\u12E4\u12E4x\u12E4=\u12E4f(a\uFF1B\u12E4b)";
  EXPECT_EQ(c.as_string(true, functions, ";", lines),
            "analysis.py:3 (main);\u2800;analysis.py:12 (load);\u2800" + escaped);
}

TEST(CallstackText, FramesKeptForTheNextStacksReadAsMadeAfresh) {
  FakeFunctions functions = analysis_functions();
  FakeLines lines;
  lines.lines[{"/src/analysis.py", 12}] = "x = 1";
  lines.lines[{"/src/analysis.py", 13}] = "y = 2";
  // Shared frames, the same function at another line or at a bytecode
  // index, both forms through one set of kept texts.
  std::vector<Callstack> stacks = {stack({at_line(1, 3), at_line(2, 12)}), stack({at_line(1, 3), at_line(2, 13)}),
                                   stack({at_line(1, 3), {FunctionId::of(2), LineNumberInfo::bytecode_index(12)}}),
                                   stack({at_line(1, 3), at_line(2, 12)})};
  // The number 12 occurs both as a line and as a bytecode index of function 2. A text kept under
  // function and number alone would print analysis.py:12 for the index, where 0 is due.
  FrameTexts texts;
  for (const Callstack& c : stacks) {
    for (bool annotated : {false, true}) {
      EXPECT_EQ(c.as_string(annotated, functions, ";", lines, &texts), c.as_string(annotated, functions, ";", lines));
    }
  }
}

TEST(CallstackText, EdgeCases) {
  FakeFunctions functions;
  FakeLines lines;
  EXPECT_EQ(Callstack().as_string(false, functions, ";", lines), "[No Python stack]");
  EXPECT_EQ(Callstack().as_string(true, functions, ";", lines), "[No Python stack]");
  // A bytecode index prints as line 0 with no code text; unknown ids say so.
  Callstack c = stack({{FunctionId::of(9), LineNumberInfo::bytecode_index(40)}});
  EXPECT_EQ(c.as_string(false, functions, ";", lines), "UNKNOWN:0 (UNKNOWN)");
  EXPECT_EQ(c.as_string(true, functions, ";", lines), "UNKNOWN:0 (UNKNOWN);\u2800");
}

TEST(CallstackText, SeparatorsInNamesStayInsideTheirFrame) {
  FakeFunctions functions;
  functions.functions[1] = {"odd;name", "/data/a;b\nc.py", "a;b\nc.py"};
  FakeLines lines;
  Callstack c = stack({at_line(1, 5)});
  // The separator and the newline are replaced in both the path and the function name, so this
  // single frame still splits as one.
  EXPECT_EQ(c.as_string(false, functions, ";", lines), "a\uFF1Bb\u2424c.py:5 (odd\uFF1Bname)");
  EXPECT_EQ(c.as_string(true, functions, ";", lines), "a\uFF1Bb\u2424c.py:5 (odd\uFF1Bname);\u2800");
}

TEST(CallstackText, EscapesTabsAndTrailingUnicodeWhitespace) {
  std::string tab = "\u12E4\u12E4\u12E4\u12E4\u12E4\u12E4\u12E4\u12E4";
  // A tab widens to eight U+12E4. The no-break space, space, carriage return and newline at the
  // end are all trimmed, though the space inside the line is kept.
  EXPECT_EQ(escape_source_line("\tif x;\u00A0 \r\n"), tab + "if\u12E4x\uFF1B");
}

TEST(CallstackValue, EqualityAndHashIgnoreTheCachedId) {
  Callstack a = stack({at_line(1, 2)});
  Callstack b = a;
  // Only b carries a cached id. If it counted towards equality or the hash, a copy would stop
  // matching its original.
  b.set_cached_callstack_id(Callstack::CachedId{7, 8});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(5), b.hash(5));
  EXPECT_NE(a, stack({at_line(1, 3)}));
}

TEST(CallstackInterner, DenseIdsAndCallbackOnlyForNewStacks) {
  CallstackInterner interner;
  int calls = 0;
  auto count = [&] { ++calls; };
  Callstack a = stack({at_line(1, 2)});
  Callstack b = stack({at_line(1, 2), at_line(3, 4)});
  EXPECT_EQ(interner.get_or_insert_id(a, count), 0u);
  EXPECT_EQ(interner.get_or_insert_id(b, count), 1u);
  Callstack a_cached = a;
  // The copy carries an id set by hand, yet the lookup must still give 0, the id of the equal
  // stack a, and leave calls at 2.
  a_cached.set_cached_callstack_id(Callstack::CachedId{1, 1});
  EXPECT_EQ(interner.get_or_insert_id(a_cached, count), 0u);
  EXPECT_EQ(calls, 2);
  auto reverse = interner.get_reverse_map();
  ASSERT_EQ(reverse.size(), 2u);
  EXPECT_EQ(*reverse.at(1), b);
}

}  // namespace
}  // namespace memtrack
