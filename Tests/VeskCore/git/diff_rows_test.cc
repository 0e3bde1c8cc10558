/*
 * Checks how a flat list of diff lines is arranged for display and navigation. Results are indexes
 * into that list, so the tests parse a small diff and number its lines in a comment. One group of
 * tests covers the rows of a side-by-side view, the pairing of removed with added lines and the
 * jump to a change from an editor line; the last test finds the run of changed lines around an
 * index.
 */
#include "VeskCore/git/diff_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "VeskCore/git/diff_parser.h"

namespace vesk {
namespace diff_rows_test {
namespace {

using Row = SideBySideRow;
constexpr std::nullopt_t none = std::nullopt;

// The lines git's diff gives for these hunks.
std::vector<DiffLine> lines(const std::string& hunks) {
  return DiffParser::parse("diff --git a/f b/f\n--- a/f\n+++ b/f\n" + hunks).lines;
}

TEST(DiffRows, ContextOnlyGivesOneRowPerLineAndNoChanges) {
  const auto l = lines("@@ -1,2 +1,2 @@\n a\n b\n");
  // Hunk headers and context lines fill both sides of their row with the same index.
  EXPECT_EQ(DiffRows::sideBySide(l), (std::vector<Row>{{0, 0}, {1, 1}, {2, 2}}));
  EXPECT_TRUE(DiffRows::pairs(l).empty());
  EXPECT_TRUE(DiffRows::changeStarts(l).empty());
  EXPECT_EQ(DiffRows::changeRow(1, l), none);
}

TEST(DiffRows, BlocksPairByPosition) {
  // 0 hunk, 1 context, 2-4 removed, 5-6 added, 7 context, 8 removed, 9-11 added, 12 hunk, 13 added, 14 removed
  const auto l = lines(
      "@@ -1,5 +1,4 @@\n a\n-b\n-c\n-d\n+B\n+C\n e\n-f\n+F\n+G\n+H\n"
      "@@ -20,1 +20,1 @@\n+x\n-y\n");
  ASSERT_EQ(l.size(), 15u);
  EXPECT_EQ(DiffRows::sideBySide(l), (std::vector<Row>{{0, 0},
                                                       {1, 1},
                                                       {2, 5},
                                                       {3, 6},
                                                       {4, none},
                                                       {7, 7},
                                                       {8, 9},
                                                       {none, 10},
                                                       {none, 11},
                                                       {12, 12},
                                                       {14, 13}}));
  // Each pair is entered in both directions, so a partner can be looked up from either side.
  EXPECT_EQ(DiffRows::pairs(l), (std::map<std::size_t, std::size_t>{
                                    {2, 5}, {5, 2}, {3, 6}, {6, 3}, {8, 9}, {9, 8}, {14, 13}, {13, 14}}));
  // A block starts at its first changed line of either kind, hence 13, the added line, and not 14.
  EXPECT_EQ(DiffRows::changeStarts(l), (std::vector<std::size_t>{2, 8, 13}));
}

TEST(DiffRows, OneRemovedAndThreeAddedPairOnlyTheFirst) {
  const auto l = lines("@@ -1 +1,3 @@\n-a\n+b\n+c\n+d\n");
  EXPECT_EQ(DiffRows::sideBySide(l), (std::vector<Row>{{0, 0}, {1, 2}, {none, 3}, {none, 4}}));
  EXPECT_EQ(DiffRows::pairs(l), (std::map<std::size_t, std::size_t>{{1, 2}, {2, 1}}));
}

TEST(DiffRows, ChangeRowAtOrAfterAnEditorLine) {
  // 0 hunk, 1 ctx 1/1, 2 ctx 2/2, 3 removed old 3 (before new 3), 4 ctx 4/3, 5 added new 4, 6 ctx 5/5,
  // 7 hunk, 8 ctx 20/20, 9 removed old 21
  const auto l = lines("@@ -1,5 +1,5 @@\n a\n b\n-c\n d\n+e\n f\n@@ -20,2 +20,1 @@\n t\n-u\n");
  struct Case {
    LineNumber line;
    std::optional<std::size_t> row;
  };
  for (const Case& c : {Case{1, 3}, Case{3, 3}, Case{4, 5}, Case{5, 9}, Case{21, 9}, Case{22, none}}) {
    EXPECT_EQ(DiffRows::changeRow(c.line, l), c.row) << "line " << c.line;
  }
  // An added line without a number answers only a line below 1.
  std::vector<DiffLine> unnumbered{{DiffLine::Kind::added, none, none, "x"}};
  EXPECT_EQ(DiffRows::changeRow(0, unnumbered), 0u);
  EXPECT_EQ(DiffRows::changeRow(1, unnumbered), none);
}

// A range includes both its ends, so {2, 4} is three lines, removed and added ones together.
TEST(DiffHunks, TheRunAroundALine) {
  // 0 hunk, 1 ctx, 2 removed, 3 added, 4 added, 5 ctx, 6 added, 7 ctx, 8 hunk, 9 removed
  const auto l = lines("@@ -1,4 +1,6 @@\n a\n-b\n+B\n+C\n d\n+e\n f\n@@ -9 +10,0 @@\n-z\n");
  using R = DiffHunks::Range;
  EXPECT_EQ(DiffHunks::change(3, l), (R{2, 4}));
  EXPECT_EQ(DiffHunks::change(2, l), (R{2, 4}));
  EXPECT_EQ(DiffHunks::change(6, l), (R{6, 6}));  // alone between context lines
  EXPECT_EQ(DiffHunks::change(9, l), (R{9, 9}));  // a header ends a run
  // Context lines, hunk headers and indexes outside the list have no run. The list has ten lines,
  // so 10 is the first index past its end.
  for (std::int64_t outside : {-1, 0, 1, 5, 8, 10, 1000}) EXPECT_EQ(DiffHunks::change(outside, l), none) << outside;
  EXPECT_EQ(DiffHunks::change(0, {}), none);
}

}  // namespace
}  // namespace diff_rows_test
}  // namespace vesk
