/*
 * Checks how the hunk headers of a unified diff become marks on lines of the new text, first on
 * written-out diffs and then on real repositories. The parameterized cases feed LineChanges::parse
 * directly. One repository test holds Git::lineChanges against git's own diff put through the same
 * parser; the other covers the places where it has to come back empty without an error.
 */
#include "VeskCore/git/line_changes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/expected_error.h"
#include "support/git_repository.h"

namespace vesk {
namespace line_changes_test {
namespace {

using K = LineChanges::Kind;

// `expected` gives the marked lines with their kind, then the lines that follow a removal, then
// the line each accepted hunk starts at.
struct HeaderCase {
  const char* name;
  std::string text;
  LineChanges expected;
};

class LineChangeHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(LineChangeHeaders, MarkLinesFromHunkHeaders) {
  EXPECT_EQ(LineChanges::parse(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    ZeroContext, LineChangeHeaders,
    ::testing::Values(
        HeaderCase{"InsertionMarksAddedLines", "@@ -5,0 +6,2 @@\n+a\n+b\n", {{{6, K::added}, {7, K::added}}, {}, {6}}},
        HeaderCase{"RemovalMarksTheLineAfter", "@@ -5,2 +4,0 @@\n-a\n-b\n", {{}, {5}, {5}}},
        HeaderCase{"RangesWithoutCountsAreOneLine", "@@ -3 +3 @@\n-a\n+b\n", {{{3, K::modified}}, {}, {3}}},
        HeaderCase{"FunctionContextIsIgnored", "@@ -1,2 +1,3 @@ int main() { return 0; }\n",
                   {{{1, K::modified}, {2, K::modified}, {3, K::modified}}, {}, {1}}},
        HeaderCase{"BadRangeSkipsOnlyItsHunk", "@@ -x,1 +2 @@\n@@ -4 +4,y @@\n@@ -9,1 +z @@\n",
                   {{{4, K::modified}}, {}, {4}}},
        HeaderCase{"WholeFileRemovedMarksLineOne", "@@ -1,3 +0,0 @@\n-a\n-b\n-c\n", {{}, {1}, {1}}},
        HeaderCase{"LaterHunkReplacesAMark", "@@ -1,0 +1,2 @@\n@@ -2 +2 @@\n",
                   {{{1, K::added}, {2, K::modified}}, {}, {1, 2}}},
        HeaderCase{"OtherLinesAndMalformedHeadersAreIgnored",
                   "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@\n@@ +1 -1 @@\n@@  -2   +2,2  @@\n+@@ -7 +7 @@\n",
                   {{{2, K::modified}, {3, K::modified}}, {}, {2}}},
        HeaderCase{"SignedNumbersAreNoNumbers", "@@ --2 +3 @@\n@@ -2 ++3 @@\n", {}},
        // A header claiming more lines than the text could hold, or past the
        // largest line, is refused instead of filling memory.
        HeaderCase{"HostileCountsAreSkipped",
                   "@@ -1 +1,4000000000 @@\n@@ -1 +9223372036854775807,2 @@\n@@ -1 +9223372036854775807,0 @@\n"
                   "@@ -1 +99999999999999999999 @@\n@@ -1 +1 @@\n",
                   {{{1, K::modified}}, {}, {1}}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(LineChanges, EmptyWhenNothingIsMarked) {
  EXPECT_TRUE(LineChanges::parse("").isEmpty());
  EXPECT_TRUE(LineChanges{}.isEmpty());
  EXPECT_FALSE(LineChanges::parse("@@ -2,1 +1,0 @@").isEmpty());
}

struct GitLineChanges : ::testing::Test {
  void SetUp() override {
    repo = fx.repository();
    fx.write(repo / "f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    fx.write(repo / "[f].txt", "pattern\n");
    fx.commit(repo);
  }
  LineChanges of(const std::string& relative) { return answered(Git::lineChanges(relative, repo.string())); }
  // An error also yields empty marks, so the failure is recorded here; otherwise a test that
  // expects emptiness would pass on it.
  static LineChanges answered(const tl::expected<LineChanges, Git::Unanswered>& marks) {
    if (!marks) ADD_FAILURE() << test::errorOf(marks).description();
    return marks ? *marks : LineChanges{};
  }

  test::GitFixture fx;
  std::filesystem::path repo;
};

TEST_F(GitLineChanges, MarksWhatGitDiffGivesAgainstTheLastCommit) {
  // Line 2 changed, two lines put after 4, line 8 removed; the change to line 2 is staged.
  fx.write(repo / "f.txt", "1\nTWO\n3\n4\n5\n6\n7\n8\n9\n10\n");
  fx.git(repo, {"add", "f.txt"});
  fx.write(repo / "f.txt", "1\nTWO\n3\n4\na\nb\n5\n6\n7\n9\n10\n");
  const std::string diff = fx.git(repo, {"diff", "HEAD", "-U0", "--", "f.txt"});
  ASSERT_NE(diff.find("@@ -8 +9,0 @@"), std::string::npos) << diff;

  const LineChanges expected{{{2, K::modified}, {5, K::added}, {6, K::added}}, {10}, {2, 5, 10}};
  EXPECT_EQ(LineChanges::parse(diff), expected);
  EXPECT_EQ(of("f.txt"), expected);
}

TEST_F(GitLineChanges, NothingWhereGitGivesNothing) {
  EXPECT_TRUE(of("f.txt").isEmpty());  // unchanged
  fx.write(repo / "new.txt", "untracked\n");
  EXPECT_TRUE(of("new.txt").isEmpty());
  // A pathspec is taken literally: "[f].txt" does not mean "f.txt".
  fx.write(repo / "f.txt", "changed\n");
  EXPECT_TRUE(of("[f].txt").isEmpty());
  // Shows that f.txt did have a change for the pattern to pick up, so the check before it means
  // something.
  EXPECT_FALSE(of("f.txt").isEmpty());

  const auto fresh = fx.repository("fresh");
  fx.write(fresh / "a.txt", "no commit yet\n");
  fx.git(fresh, {"add", "a.txt"});
  EXPECT_TRUE(answered(Git::lineChanges("a.txt", fresh.string())).isEmpty());

  fx.write(fx / "plain/a.txt", "not a repository\n");
  EXPECT_TRUE(answered(Git::lineChanges("a.txt", (fx / "plain").string())).isEmpty());
}

}  // namespace
}  // namespace line_changes_test
}  // namespace vesk
