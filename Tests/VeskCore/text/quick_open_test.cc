/*
 * Checks the two halves of quick open: splitting typed text into a name with an optional line and
 * column, and scoring names against a query. The matcher looks for the query's bytes in order,
 * ignoring ASCII case, and returns a score with the byte positions it used. Exact scores are
 * pinned for a few small inputs, while a second table fixes just the ranking between pairs. Pieces
 * of a query are matched separately and then combined.
 */
#include "VeskCore/text/quick_open.h"

#include <gtest/gtest.h>

namespace vesk {
namespace quick_open_test {
namespace {

using FuzzyMatcher::Match;

// Numbers are taken from the end, at most two of them, so "1:2:3" leaves "1" as the name. A
// trailing colon is dropped by itself: "x:12:" searches for "x:12" and sets no line. A number too
// large for 64 bits is cut from the name but yields no line.
TEST(PaletteQueryTest, SplitsLineAndColumnOffTheShortestName) {
  struct Case {
    std::string text;
    std::string query;
    std::optional<std::int64_t> line;
    std::optional<std::int64_t> col;
  };
  const Case cases[] = {
      {"main.c:12:4", "main.c", 12, 4},
      {"a:b:7", "a:b", 7, std::nullopt},
      {"notes:", "notes", std::nullopt, std::nullopt},
      {"x:12:", "x:12", std::nullopt, std::nullopt},
      {"file.txt:0", "file.txt", 0, std::nullopt},
      {"1:2:3", "1", 2, 3},
      {"plain", "plain", std::nullopt, std::nullopt},
      {"big:99999999999999999999", "big", std::nullopt, std::nullopt},
      {"a\nb:3", "a\nb", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = PaletteQuery::location(c.text);
    if (c.text == "a\nb:3") {
      // A line break is never part of the name: the whole text is the query.
      EXPECT_EQ(got.query, "a\nb:3");
      EXPECT_EQ(got.line, std::nullopt);
      continue;
    }
    EXPECT_EQ(got.query, c.query) << c.text;
    EXPECT_EQ(got.line, c.line) << c.text;
    EXPECT_EQ(got.col, c.col) << c.text;
  }
}

TEST(FuzzyMatcherTest, ScoresAndPositions) {
  struct Case {
    std::string query;
    std::string candidate;
    std::optional<int> nameStart;
    // Pins exact values, so a change of weights has to be worked out again here. The last row is
    // integer arithmetic: that candidate has 18 bytes, 18 / 16 is 1, and the score is 19 - 3 - 1 =
    // 15.
    std::int64_t score;
    // Byte indexes into the candidate, in rising order: "ab" in "x_a_b" uses 2 and 4.
    std::vector<int> positions;
  };
  const Case cases[] = {
      {"a", "a.txt", 0, 19, {0}},
      {"abc", "abc", std::nullopt, 49, {0, 1, 2}},
      {"b", "src/b.c", std::nullopt, 18, {4}},
      {"ab", "x_a_b", 0, 25, {2, 4}},
      {"MB", "myBook", std::nullopt, 19 + 13 - 1, {0, 2}},
      {"", "anything", std::nullopt, 0, {}},
      // The first byte of the name after many folders: start penalty capped at 3.
      {"z", "aaaaaaaaaaaaaaaa/z", std::nullopt, 19 - 3 - 18 / 16, {17}},
  };
  for (const Case& c : cases) {
    auto got = FuzzyMatcher::match(c.query, c.candidate, c.nameStart);
    // An assertion rather than an expectation, since the next lines dereference the result.
    ASSERT_TRUE(got) << c.query << " in " << c.candidate;
    EXPECT_EQ(got->score, c.score) << c.query << " in " << c.candidate;
    EXPECT_EQ(got->positions, c.positions) << c.query << " in " << c.candidate;
  }
}

TEST(FuzzyMatcherTest, AnswersNothingWithoutAllBytesInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"abcd", "abc"},      // shorter than the query
      {"ba", "ab"},         // out of order
      {"\xC3\x89", "\xC3\xA9"},  // 'É' is not 'é'
      {"q", "src/main.c"},
  };
  for (const auto& [query, candidate] : cases) {
    EXPECT_FALSE(FuzzyMatcher::match(query, candidate)) << query << " in " << candidate;
    // The quick check has to accept whatever the full match accepts, or valid results would be
    // lost before they are scored.
    EXPECT_FALSE(FuzzyMatcher::mayMatch(query, candidate)) << query << " in " << candidate;
  }
  EXPECT_TRUE(FuzzyMatcher::mayMatch("mb", "myBook"));
  // One piece that cannot match is enough to refuse the candidate, even though "my" is there.
  EXPECT_FALSE(FuzzyMatcher::mayMatchPieces({"my", "zz"}, "myBook"));
  // Letters outside ASCII match when their bytes are identical; case folding does not reach them.
  EXPECT_TRUE(FuzzyMatcher::match("\xC3\xA9", "caf\xC3\xA9"));
}

// Triples (query, better, worse): the first candidate must outscore the second.
TEST(FuzzyMatcherTest, RanksBetterCandidatesHigher) {
  // Just the order of two scores is compared, so these rows still hold after a change of weights
  // that keeps the ranking.
  struct Case {
    std::string query;
    std::string better;
    std::string worse;
  };
  const Case cases[] = {
      {"main", "src/main.c", "src/domain.c"},             // word start beats the middle of a word
      {"main", "src/main.c", "main/src/other.c"},         // in the name beats in a folder
      {"fb", "src/FooBar.swift", "src/fabric.swift"},     // capitals start words
      {"abc", "x/abc.txt", "x/a_b_c.txt"},                // a run beats scattered bytes
      {"read", "readme.md", "docs/very/long/path/readme.md"},  // shorter path
      {"gitrun", "git/git_runner.cc", "text/digit_returns.cc"},
  };
  for (const Case& c : cases) {
    auto better = FuzzyMatcher::match(c.query, c.better);
    auto worse = FuzzyMatcher::match(c.query, c.worse);
    ASSERT_TRUE(better && worse) << c.query;
    EXPECT_GT(better->score, worse->score) << c.query << ": " << c.better << " vs " << c.worse;
  }
}

TEST(FuzzyMatcherTest, NormalizeAndPieces) {
  // Removes the space but keeps the tab, whereas pieces splits at both and also at the em space,
  // U+2003.
  EXPECT_EQ(FuzzyMatcher::normalize("Src Main\t"), "srcmain\t");
  EXPECT_EQ(FuzzyMatcher::pieces("  Src\tMAIN\xE2\x80\x83x "), (std::vector<std::string>{"src", "main", "x"}));
  EXPECT_TRUE(FuzzyMatcher::pieces(" \t ").empty());
}

TEST(FuzzyMatcherTest, PiecesMustAllMatchAndAddUp) {
  const std::string candidate = "src/app/main.c";
  const int start = FuzzyMatcher::nameStart(candidate);
  auto both = FuzzyMatcher::matchPieces(FuzzyMatcher::pieces("main src"), candidate, start);
  auto main = FuzzyMatcher::matchBytes("main", candidate, start);
  auto src = FuzzyMatcher::matchBytes("src", candidate, start);
  ASSERT_TRUE(both && main && src);
  // Each piece is scored as if it were alone, and the combined score is the plain sum.
  EXPECT_EQ(both->score, main->score + src->score);
  EXPECT_EQ(both->positions, (std::vector<int>{0, 1, 8, 9, 10, 11, 13}));  // "c" of ".c" beats the run
  EXPECT_FALSE(FuzzyMatcher::matchPieces(FuzzyMatcher::pieces("main zzz"), candidate, start));
  // Overlapping pieces share bytes without duplicates.
  auto overlap = FuzzyMatcher::matchPieces({"ma", "ain"}, candidate, start);
  ASSERT_TRUE(overlap);
  // "ma" uses 8 and 9 and "ain" uses 9 to 11, so byte 9 is shared and listed once.
  EXPECT_EQ(overlap->positions, (std::vector<int>{8, 9, 10, 11}));
  // No pieces is the empty query.
  EXPECT_EQ(FuzzyMatcher::matchPieces({}, candidate, start), Match{});
}

TEST(FuzzyMatcherTest, ReusedScratchGivesTheSameAnswers) {
  FuzzyMatcher::Scratch scratch;
  const std::string candidates[] = {"a/very/long/path/to/some/file_name_here.txt", "ab", "x_a_b", "src/main.c"};
  // The second round starts with a scratch that has already served every candidate, so leftover
  // state would show up as a difference.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& c : candidates) {
      std::string lower = FuzzyMatcher::lowered(c);
      auto fresh = FuzzyMatcher::matchBytes("ab", c, FuzzyMatcher::nameStart(c));
      auto reused = FuzzyMatcher::matchBytes("ab", c, lower, FuzzyMatcher::nameStart(c), scratch);
      // Two of the four names contain no "b", so agreement on finding no match is compared as
      // well.
      EXPECT_EQ(fresh, reused) << c;
    }
  }
}

}  // namespace
}  // namespace quick_open_test
}  // namespace vesk
