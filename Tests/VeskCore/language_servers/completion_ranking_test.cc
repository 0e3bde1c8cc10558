/*
 * Checks fuzzy matching of a typed query against candidate text, and the ranking built on its
 * scores. The matcher looks for the query as a subsequence and returns a score with the matched
 * UTF-16 positions. The ranker adds bonuses for recently used, nearby and exactly typed labels,
 * sorts, cuts to a limit, and a last step picks the row to select. Expected scores are written as
 * sums so that the parts of the scoring rule stay visible.
 */
#include "VeskCore/language_servers/completion_ranking.h"

#include <gtest/gtest.h>

#include "VeskCore/text/utf16_text.h"

namespace vesk {
namespace completion_ranking_test {
namespace {

using CompletionMatcher::Match;

struct MatchCase {
  const char* name;
  std::string query;
  std::string text;
  std::optional<Match> expected;
};

class Matcher : public ::testing::TestWithParam<MatchCase> {};

// Both forms must give the same positions, counted in UTF-16 units even when the input is UTF-8.
TEST_P(Matcher, ScoresAndPositions) {
  EXPECT_EQ(CompletionMatcher::match(GetParam().query, GetParam().text), GetParam().expected);
  // The UTF-16 form agrees with the UTF-8 one (read in place when it is ASCII).
  EXPECT_EQ(CompletionMatcher::match(utf16(GetParam().query), utf16(GetParam().text)), GetParam().expected);
}

// A unit scores 1, or 10 at a word start, 13 at the very front and 7 straight after the previous
// match, plus 1 for equal case. Units skipped before the first match cost 1 each, at most 8; a
// later gap costs 1 plus its length. For "fb" in "fooBar" that is 14 for the "f", 3 off for the
// gap of two, and 10 for the "B": 21. Only ASCII letters fold case, and texts above 512 units are
// refused.
INSTANTIATE_TEST_SUITE_P(
    LanguageServers, Matcher,
    ::testing::Values(
        MatchCase{"EmptyQuery", "", "abc", Match{0, {}}}, MatchCase{"EmptyBoth", "", "", Match{0, {}}},
        MatchCase{"QueryLongerThanText", "abcd", "abc", std::nullopt},
        MatchCase{"TextOf513Units", "a", std::string(513, 'a'), std::nullopt},
        MatchCase{"TextOf512Units", "b", std::string(511, 'a') + "b", Match{1 + 1 - 8, {511}}},
        MatchCase{"NotASubsequence", "ba", "abc", std::nullopt},
        MatchCase{"SameCaseFirstUnit", "a", "abc", Match{14, {0}}},
        MatchCase{"OtherCaseFirstUnit", "A", "abc", Match{13, {0}}},
        MatchCase{"SmallQueryMatchesCapitals", "abc", "ABC", Match{13 + 8 + 8 - 2, {0, 1, 2}}},
        MatchCase{"AccentedCapitalIsNotFolded", "\xC3\xA9", "\xC3\x89t\xC3\xA9", Match{1 + 1 - 2, {2}}},
        MatchCase{"AccentedCapitalAlone", "\xC3\xA9", "\xC3\x89", std::nullopt},
        MatchCase{"PrefixOfThree", "abc", "abcdef", Match{14 + 8 * 2, {0, 1, 2}}},
        MatchCase{"FirstAndThird", "ac", "abc", Match{14, {0, 2}}},
        MatchCase{"LeftmostOfEqualEnds", "a", "xxxxxxxxxaxa", Match{1 + 1 - 8, {9}}},
        MatchCase{"CapitalAfterSmallStartsAWord", "fb", "fooBar", Match{10 + (14 - 2 - 1), {0, 3}}},
        MatchCase{"AfterUnderscore", "b", "foo_bar", Match{10 + 1 - 4, {4}}},
        MatchCase{"AfterDot", "b", "a.b", Match{10 + 1 - 2, {2}}},
        MatchCase{"SurrogatePairsCountTwoUnits", "x", "\xF0\x9F\x98\x80x", Match{1 + 1 - 2, {2}}}),
    [](const auto& p) { return std::string(p.param.name); });

CompletionItem named(std::string label, std::optional<std::string> sortText = std::nullopt) {
  CompletionItem item;
  item.label = std::move(label);
  item.sortText = std::move(sortText);
  return item;
}

std::vector<std::string> labels(const std::vector<CompletionRanker::Ranked>& ranked) {
  std::vector<std::string> out;
  for (const auto& r : ranked) out.push_back(r.item.label);
  return out;
}

// An empty query matches everything with score 0, so only the tie-breaks are at work. The key is
// the sort text, or the label where there is none; among equal keys the shorter label goes first.
TEST(CompletionRanker, OrdersByScoreThenKeyThenLengthThenGivenOrder) {
  std::vector<CompletionItem> items{named("beta"), named("alpha"), named("abcd", "1"), named("ab", "1"),
                                    named("x1", "\xC3\xA9"), named("x2", "e\xCC\x81")};
  auto ranked = CompletionRanker::rank(items, "", {}, {}, 100);
  // Keys in code point order: "1", "1", "alpha", "beta", then the two
  // canonically equal ones in the given order.
  EXPECT_EQ(labels(ranked), (std::vector<std::string>{"ab", "abcd", "alpha", "beta", "x1", "x2"}));
  for (const auto& r : ranked) {
    EXPECT_EQ(r.score, 0);
    EXPECT_TRUE(r.positions.empty());
  }
}

// The recent list runs from oldest to newest. Its bonus is 6 plus the one-based position, at most
// 12: "r2" gets 8, "r3" gets 9 and "r9" would get 15 but is held at 12. Had the first place of
// "r1" counted, it would score 7.
TEST(CompletionRanker, BonusesForRecentNearbyAndExactLabels) {
  std::vector<std::string> recent{"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r1"};
  std::vector<CompletionItem> items{named("r1"), named("r2"), named("r3"), named("r9"), named("near"), named("plain")};
  auto ranked = CompletionRanker::rank(items, "", recent, {"near", "elsewhere"}, 100);
  std::map<std::string, std::int64_t> scores;
  for (const auto& r : ranked) scores[r.item.label] = r.score;
  EXPECT_EQ(scores["r1"], 12) << "listed twice: the last position, 10";
  EXPECT_EQ(scores["r2"], 8);
  EXPECT_EQ(scores["r3"], 9);
  EXPECT_EQ(scores["r9"], 12);
  EXPECT_EQ(scores["near"], 5);
  EXPECT_EQ(scores["plain"], 0);

  auto exact = CompletionRanker::rank({named("Foo"), named("foo")}, "foo", {}, {}, 10);
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[0].item.label, "foo");
  // The first unit gives 14, the two that follow 8 each, and a label equal to the query adds 1.
  // "Foo" loses a point for case and gets no such bonus.
  EXPECT_EQ(exact[0].score, 14 + 16 + 1);
  EXPECT_EQ(exact[1].score, 13 + 16);
}

TEST(CompletionRanker, MatchesTheFilterTextButRewardsTheLabel) {
  CompletionItem item = named("shown");
  item.filterText = "hidden";
  auto ranked = CompletionRanker::rank({item, named("other")}, "hd", {"shown"}, {}, 10);
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].positions, (std::vector<std::int64_t>{0, 2}));
  // The match in "hidden" gives 14, less 2 for the gap of one, plus 2 for the "d". The 7 is the
  // recent bonus, looked up by the label and not by the filter text.
  EXPECT_EQ(ranked[0].score, (14 - 2 + 2) + 7);
  // "sh" fits only the label, which is not searched once a filter text is present.
  EXPECT_TRUE(CompletionRanker::rank({item}, "sh", {}, {}, 10).empty());
}

TEST(CompletionRanker, Limits) {
  std::vector<CompletionItem> items{named("a1"), named("a2"), named("a3")};
  EXPECT_TRUE(CompletionRanker::rank(items, "a", {}, {}, 0).empty());
  EXPECT_TRUE(CompletionRanker::rank(items, "a", {}, {}, -3).empty());
  EXPECT_EQ(labels(CompletionRanker::rank(items, "a", {}, {}, 2)), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(CompletionRanker::rank(items, "a", {}, {}, 50).size(), 3u);
}

TEST(CompletionRanker, PreselectedRow) {
  CompletionItem chosen = named("b");
  chosen.preselect = true;
  auto ranked = CompletionRanker::rank({named("a"), chosen, named("c")}, "", {}, {}, 10);
  // A server's preselected item counts only while nothing is typed; with a query, or with no such
  // item, the top row is chosen.
  EXPECT_EQ(CompletionRanker::preselected(ranked, ""), 1u);
  EXPECT_EQ(CompletionRanker::preselected(ranked, "b"), 0u);
  EXPECT_EQ(CompletionRanker::preselected(CompletionRanker::rank({named("a")}, "", {}, {}, 10), ""), 0u);
}

// The ranked result must hold exactly the items that match one by one, with the same scores.
// Labels starting with "set" have no "g" and fall out. The limit is far above 3000, and no recent
// or nearby words are given, so neither cutting nor bonuses disturb the comparison.
TEST(CompletionRanker, ManyItemsAgreeWithOneByOneMatching) {
  std::vector<CompletionItem> items;
  for (int i = 0; i < 3000; ++i) {
    items.push_back(named((i % 3 ? "get" : "set") + std::to_string(i) + (i % 7 ? "Value" : "_value")));
  }
  auto ranked = CompletionRanker::rank(items, "gv", {}, {}, 1000000);
  std::size_t matching = 0;
  for (const auto& item : items) matching += CompletionMatcher::match("gv", item.label) ? 1 : 0;
  ASSERT_EQ(ranked.size(), matching);
  for (std::size_t i = 1; i < ranked.size(); ++i) EXPECT_GE(ranked[i - 1].score, ranked[i].score);
  for (const auto& r : ranked) EXPECT_EQ(CompletionMatcher::match("gv", r.item.label)->score, r.score);
}

}  // namespace
}  // namespace completion_ranking_test
}  // namespace vesk
