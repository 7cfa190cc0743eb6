/*
 * Lays out folded stack lines, "frame;frame count", and compares the resulting frames as text.
 * Each is written as name@depth[start,end), in units of the counts, and children come before their
 * parent while the root "all" stands first. The last tests cover rendering without counts and the
 * text format of frame attributes.
 */
#include "render/flamegraph/layout.h"

#include <gtest/gtest.h>

#include "render/flamegraph/flamegraph.h"

namespace render::flamegraph {
namespace {

std::vector<std::string> frames_of(const Layout& layout) {
  std::vector<std::string> out;
  for (const auto& f : layout.frames) {
    out.push_back(std::string(f.name) + "@" + std::to_string(f.depth) + "[" + std::to_string(f.start) + "," +
                  std::to_string(f.end) + ")");
  }
  return out;
}

TEST(FlamegraphLayout, MergesSameFramesUnderTheSameParentAfterSorting) {
  Options options;
  std::vector<std::string> lines = {"a;b 3", "a;c 2", "a;b 1", "bogus line", "d 4"};
  // The line without a count is skipped. Sorted, the two a;b lines meet and merge to 4, then c
  // adds 2, which makes a 6 wide, and d fills 6 to 10.
  auto layout = layout_frames(lines, options);
  EXPECT_EQ(layout.total, 10u);
  EXPECT_EQ(frames_of(layout),
            (std::vector<std::string>{"all@0[0,10)", "b@2[0,4)", "c@2[4,6)", "a@1[0,6)", "d@1[6,10)"}));
}

TEST(FlamegraphLayout, FlameChartKeepsTimeOrderReversedAndSharesOnlyAdjacentPrefixes) {
  Options options;
  options.flame_chart = true;
  // Given newest first, drawn oldest first: "a;b" appears twice, apart.
  std::vector<std::string> lines = {"a;b 1", "c 1", "a;b 1", "a;x 1"};
  // Reversed, the order is a;x, a;b, c, a;b: the first two share one a from 0 to 2, and c keeps
  // the last a apart.
  auto layout = layout_frames(lines, options);
  EXPECT_EQ(frames_of(layout), (std::vector<std::string>{"all@0[0,4)", "x@2[0,1)", "b@2[1,2)", "a@1[0,2)",
                                                           "c@1[2,3)", "b@2[3,4)", "a@1[3,4)"}));
}

TEST(FlamegraphLayout, ReverseStackOrderPutsTheInnermostFramesAtTheRoot) {
  Options options;
  options.reverse_stack_order = true;
  std::vector<std::string> lines = {"main;load 2", "main;save;load 3"};
  // The stacks become load;main and load;save;main, so both share load with 2 + 3 = 5.
  auto layout = layout_frames(lines, options);
  EXPECT_EQ(frames_of(layout),
            (std::vector<std::string>{"all@0[0,5)", "main@2[0,2)", "main@3[2,5)", "save@2[2,5)", "load@1[0,5)"}));
}

TEST(FlamegraphRender, NoCountsIsAnError) { EXPECT_THROW(render({"no count here"}, Options{}), RenderError); }

TEST(FrameAttributes, ParsesTabSeparatedPairsAndRejectsMalformedText) {
  // An empty line is passed over; a line without a tab or an entry without an equals sign gives no
  // result.
  auto attrs = parse_frame_attributes("x y\tclass=running-frame\tid=r\n\nz\tclass=dead\n");
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->at("x y").at("class"), "running-frame");
  EXPECT_EQ(attrs->at("z").at("class"), "dead");
  EXPECT_FALSE(parse_frame_attributes("no tab here\n"));
  EXPECT_FALSE(parse_frame_attributes("frame\tnot-a-pair\n"));
}

}  // namespace
}  // namespace render::flamegraph
