/*
 * Checks literal search, stepping through its matches, replacing them, and finding the partner of
 * a bracket near the caret. The replace test feeds the ranges found by the search into replaceAll,
 * which does not search itself, and compares the rendered text and caret. The bracket tests pass a
 * predicate telling which offsets to ignore.
 */
#include "VeskCore/text/text_search.h"

#include <gtest/gtest.h>

#include "VeskCore/text/bracket_matcher.h"
#include "caret_markup.h"

namespace vesk {
namespace text_search_test {
namespace {

// An empty needle finds nothing rather than matching everywhere. The limit caps the number of
// matches, and ignoring case works beyond ASCII too.
TEST(TextSearch, Ranges) {
  const struct Case {
    std::u16string needle, text;
    bool caseSensitive;
    std::int64_t limit;
    std::vector<TextRange> found;
  } cases[] = {
      {u"aa", u"aaaa", true, 100, {{0, 2}, {2, 2}}},  // matches never overlap
      {u"", u"aaaa", true, 100, {}},
      {u"ab", u"xAbaB", false, 100, {{1, 2}, {3, 2}}},
      {u"ab", u"xAbaB", true, 100, {}},
      {u"\u00C9cole", u"une \u00E9cole", false, 100, {{4, 5}}},
      {u"a", u"aaa", true, 2, {{0, 1}, {1, 1}}},
      {u"a", u"aaa", true, 0, {}},
      {u"e\u0301", u"\u00E9", true, 100, {}},  // literal: no canonical equivalence
      {u"x", u"", false, 100, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextSearch::ranges(c.needle, c.text, c.caseSensitive, c.limit), c.found) << utf8(c.needle);
  }
}

TEST(TextSearch, NextAndPreviousWrap) {
  const std::vector<TextRange> ranges{{2, 1}, {5, 2}, {9, 1}};
  // Only the start of a range counts: offset 6 lies inside the match at 5 and so goes on to index
  // 2. Past the last start the search wraps to index 0.
  const std::pair<UTF16Offset, std::size_t> atOrAfter[] = {{0, 0}, {2, 0}, {3, 1}, {5, 1}, {6, 2}, {10, 0}};
  for (const auto& [offset, index] : atOrAfter) EXPECT_EQ(TextSearch::indexAtOrAfter(offset, ranges), index) << offset;
  // The start must lie strictly before the offset, so offset 2, on the first match, wraps to the
  // last one.
  const std::pair<UTF16Offset, std::size_t> before[] = {{0, 2}, {2, 2}, {3, 0}, {5, 0}, {6, 1}, {10, 2}};
  for (const auto& [offset, index] : before) EXPECT_EQ(TextSearch::indexBefore(offset, ranges), index) << offset;
  EXPECT_FALSE(TextSearch::indexAtOrAfter(0, {}));
  EXPECT_FALSE(TextSearch::indexBefore(0, {}));
}

// The edit leaves a caret placed by the selection's start: selecting the first "ab" leaves it
// before the "c". Inside a match it goes to the start, unlike in mapSelection, which moves it to
// the new end.
TEST(TextSearch, ReplaceAll) {
  const struct Case {
    std::string before, needle, replacement, after;
  } cases[] = {
      {"a x b x|", "x", "yy", "a yy b yy|"},
      {"a x b |x", "x", "yy", "a yy b |yy"},
      {"ab xx c|d xx", "xx", "", "ab  c|d "},
      {"ab x|x cd", "xx", "yyy", "ab |yyy cd"},  // inside a replaced range: its start
      {"«ab» ab", "ab", "c", "|c c"},
      {"|abc", "zz", "y", "|abc"},
  };
  for (const auto& c : cases) {
    const test::Marked m = test::parseMarked(c.before);
    const std::vector<TextRange> ranges = TextSearch::ranges(utf16(c.needle), m.text, true, 1000);
    const TextEdit edit = TextSearch::replaceAll(ranges, utf16(c.replacement), m.selection());
    EXPECT_EQ(test::renderEdit(m.text, edit), c.after) << c.before;
  }
}

// The bracket before the caret is tried first, then the one after it. The match lists the opening
// bracket first, whichever side the scan began on. The limit bounds the distance scanned: in
// "(|x)" the partner is 2 away, so 1 fails and 2 succeeds.
TEST(BracketMatcher, Match) {
  const auto never = [](UTF16Offset) { return false; };
  const struct Case {
    std::string marked;
    std::int64_t limit;
    std::optional<BracketMatcher::Match> match;
  } cases[] = {
      {"(|)", 100, BracketMatcher::Match{0, 1}},
      {"|(a)", 100, BracketMatcher::Match{0, 2}},
      {"(a|", 100, std::nullopt},
      {"{[(|)]}", 100, BracketMatcher::Match{2, 3}},
      {"(a)|", 100, BracketMatcher::Match{0, 2}},
      {"((|))", 100, BracketMatcher::Match{1, 2}},
      {"(|(x)", 100, BracketMatcher::Match{1, 3}},  // the first candidate finds nothing
      {"{a(b)[c]}|", 100, BracketMatcher::Match{0, 8}},
      {"(x)|", 0, std::nullopt},
      {"(|x)", 1, std::nullopt},
      {"(|x)", 2, BracketMatcher::Match{0, 2}},
      {"|", 100, std::nullopt},
  };
  for (const auto& c : cases) {
    const test::Marked m = test::parseMarked(c.marked);
    EXPECT_EQ(BracketMatcher::match(m.text, m.selection().location, c.limit, never), c.match) << c.marked;
  }
  // Offsets outside the text answer nothing.
  EXPECT_FALSE(BracketMatcher::match(u"()", 3, 100, never));
  EXPECT_FALSE(BracketMatcher::match(u"()", -1, 100, never));
  // An empty function is accepted and ignores no offset.
  EXPECT_EQ(BracketMatcher::match(u"()", 1, 100, {}), (BracketMatcher::Match{0, 1}));
}

TEST(BracketMatcher, IgnoredStretchesCountOnlyFromInside) {
  const UTF16Text text(u"( \")\" )");  // the quoted ")" at 3 is ignored
  const auto quoted = [](UTF16Offset p) { return p >= 2 && p <= 4; };
  EXPECT_EQ(BracketMatcher::match(text, 1, 100, quoted), (BracketMatcher::Match{0, 6}));
  // The caret is before the quoted bracket at 3. As the scan starts from an ignored bracket, it
  // may still pair with the one at 0 outside the quotes.
  EXPECT_EQ(BracketMatcher::match(text, 3, 100, quoted), (BracketMatcher::Match{0, 3}));
  const auto nothing = [](UTF16Offset) { return false; };
  EXPECT_EQ(BracketMatcher::match(text, 1, 100, nothing), (BracketMatcher::Match{0, 3}));
}

}  // namespace
}  // namespace text_search_test
}  // namespace vesk
