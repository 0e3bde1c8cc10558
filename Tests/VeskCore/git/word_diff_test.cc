/*
 * Checks which words are marked as changed between two versions of a line. A table pins chosen
 * cases by hand, with offsets and lengths in UTF-16 units. A second, deliberately simple
 * implementation of the same rule then judges the real one on thousands of random ASCII lines, so
 * a change to the rule has to be made in both. The printing functions at the top serve only to
 * make failed comparisons readable.
 */
#include "VeskCore/git/word_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>

namespace vesk {

// Readable failures: ranges as {start,length}.
void PrintTo(const TextRange& range, std::ostream* out) { *out << "{" << range.location << "," << range.length << "}"; }
namespace WordDiff {
// Has to live in the namespace of Ranges, because googletest finds it by argument-dependent
// lookup. The two lists are printed through the TextRange version above.
void PrintTo(const Ranges& ranges, std::ostream* out) {
  *out << "old " << ::testing::PrintToString(ranges.old) << " new " << ::testing::PrintToString(ranges.new_);
}
}  // namespace WordDiff

namespace word_diff_test {
namespace {

using R = std::vector<TextRange>;

// Each expected range is a start and a length within its own line. Two empty lists mean that
// nothing is marked, either because the lines are equal or because too little is kept to be worth
// marking.
struct WordCase {
  const char* name;
  std::string oldLine;
  std::string newLine;
  R old;
  R added;
};

class WordRanges : public ::testing::TestWithParam<WordCase> {};

TEST_P(WordRanges, MarkTheChangedWords) {
  const WordCase& c = GetParam();
  const WordDiff::Ranges ranges = WordDiff::ranges(c.oldLine, c.newLine);
  EXPECT_EQ(ranges.old, c.old);
  EXPECT_EQ(ranges.new_, c.added);
}

// A line of exactly `units` UTF-16 units ending in `tail`.
std::string padded(std::int64_t units, const std::string& tail, std::int64_t tailUnits) {
  // The units of the tail are passed in because size() counts bytes: a space and an emoji are 3
  // units but 5 bytes. They must not exceed the wanted total, or the cast turns a negative count
  // into a huge one.
  return std::string(static_cast<std::size_t>(units - tailUnits), 'x') + tail;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WordRanges,
    ::testing::Values(
        WordCase{"OneNameBetweenUnchangedWords", "let total = count + 1;", "let sum = count + 1;", {{4, 5}}, {{4, 3}}},
        WordCase{"EqualLines", "same text", "same text", {}, {}},
        WordCase{"CanonicallyEqualLines", "caf\u00e9", "cafe\u0301", {}, {}},
        WordCase{"CompletelyDifferent", "alpha beta gamma", "one two three", {}, {}},
        // The same words in another order keep too little: the table decides, not the word counts.
        WordCase{"SameWordsRewritten", "alpha beta gamma delta epsilon", "epsilon delta gamma beta alpha", {}, {}},
        WordCase{"TwoWordsAcrossOneKeptSpace", "call(foo bar, keep, keep2)", "call(one two, keep, keep2)", {{5, 7}},
                 {{5, 7}}},
        WordCase{"TwoWordsAcrossAKeptWord", "call(foo x bar, keep, keep2)", "call(one x two, keep, keep2)",
                 {{5, 3}, {11, 3}}, {{5, 3}, {11, 3}}},
        WordCase{"PunctuationStandsAlone", "f(a, b);", "f(a; b);", {{3, 1}}, {{3, 1}}},
        WordCase{"TiesAdvanceTheOldSide", "a b", "b a", {{0, 2}}, {{1, 2}}},
        WordCase{"EmojiCountTwoUnits", "say \U0001F44B\U0001F3FD to caf\u00e9 now", "say \U0001F642 to caf\u00e9 now",
                 {{4, 4}}, {{4, 2}}},
        WordCase{"OffsetsAfterAnEmoji", "\U0001F44D value = 1", "\U0001F44D value = 2", {{11, 1}}, {{11, 1}}},
        WordCase{"CombiningMarksStayInTheirWord", "cafe\u0301 open", "caf\u00e9 closed", {{6, 4}}, {{5, 6}}},
        WordCase{"HanIsAWord", "\u4ef7\u683c\u662f 100 \u5143", "\u4ef7\u683c\u662f 200 \u5143", {{4, 3}}, {{4, 3}}},
        WordCase{"OnlyWhiteSpace", "  ", "\t", {{0, 2}}, {{0, 1}}},
        WordCase{"AnEmptySide", "", "abc", {}, {}},
        WordCase{"AtTheCap", padded(2000, " abc", 4), padded(2000, " abd", 4), {{1997, 3}}, {{1997, 3}}},
        WordCase{"PastTheCap", padded(2001, " abc", 4), padded(2000, " abd", 4), {}, {}},
        WordCase{"EmojiAtTheCap", padded(2000, " \U0001F600", 3), padded(2000, " \U0001F603", 3), {{1998, 2}},
                 {{1998, 2}}},
        WordCase{"EmojiPastTheCap", padded(2001, " \U0001F600", 3), padded(2000, " \U0001F603", 3), {}, {}}),
    [](const auto& c) { return std::string(c.param.name); });

// The rule written out plainly for ASCII lines: every step, no early answer.
WordDiff::Ranges reference(const std::string& a, const std::string& b) {
  struct Tok {
    std::string text;
    std::int64_t start, length;
    bool space;
  };
  // Kinds are 0 for word characters, 1 for spaces and 2 for the rest. Only the plain space counts
  // as white space, which is enough for the random lines. The cast matters because isalnum is
  // undefined for negative values.
  const auto kind = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? 0 : c == ' ' ? 1 : 2;
  };
  const auto split = [&](const std::string& s) {
    std::vector<Tok> out;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t j = i + 1;
      // Word characters and spaces gather into runs, while any other character is a token alone:
      // "f(a, b);" splits into eight tokens.
      if (kind(s[i]) != 2) {
        while (j < s.size() && kind(s[j]) == kind(s[i])) ++j;
      }
      const auto start = static_cast<std::int64_t>(i), length = static_cast<std::int64_t>(j - i);
      out.push_back({s.substr(i, j - i), start, length, kind(s[i]) == 1});
      i = j;
    }
    return out;
  };
  if (a == b) return {};
  const auto x = split(a);
  const auto y = split(b);
  if (x.empty() || y.empty()) return {};
  // The common prefix and suffix pair first; a table decides the middle.
  std::vector<bool> kx(x.size()), ky(y.size());
  std::size_t p = 0, q = 0;
  for (; p < x.size() && p < y.size() && x[p].text == y[p].text; ++p) kx[p] = ky[p] = true;
  // Subtracting p keeps the suffix from claiming tokens the prefix already took. For "a" against
  // "a a" the prefix takes the only old token, so q stays 0 and " a" is left as the new middle.
  for (; q < std::min(x.size(), y.size()) - p && x[x.size() - 1 - q].text == y[y.size() - 1 - q].text; ++q) {
    kx[x.size() - 1 - q] = ky[y.size() - 1 - q] = true;
  }
  const std::size_t m = x.size() - p - q, n = y.size() - p - q;
  // L[i][j] is the length of the longest common token sequence of the two middles from i and j on.
  // The extra row and column stay zero, so the last tokens can look one step ahead.
  std::vector<std::vector<int>> L(m + 1, std::vector<int>(n + 1, 0));
  for (std::size_t i = m; i-- > 0;) {
    for (std::size_t j = n; j-- > 0;) {
      L[i][j] = x[p + i].text == y[p + j].text ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
    }
  }
  for (std::size_t i = 0, j = 0; i < m && j < n;) {
    if (x[p + i].text == y[p + j].text) {
      kx[p + i++] = ky[p + j++] = true;
    } else if (L[i + 1][j] < L[i][j + 1]) {
      ++j;
    } else {
      ++i;
    }
  }
  std::int64_t kept = 0, tx = 0, ty = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Spaces count neither as kept nor in the total, or two unrelated sentences would look alike
    // through their gaps. Counting kept text on the old side is enough, since kept tokens come in
    // equal pairs.
    tx += x[i].space ? 0 : x[i].length;
    kept += kx[i] && !x[i].space ? x[i].length : 0;
  }
  for (const Tok& t : y) ty += t.space ? 0 : t.length;
  const std::int64_t total = std::max(tx, ty);
  // Lines of nothing but spaces have a total of 0. The first test avoids that division and lets
  // their difference be marked.
  if (total >= 1 && static_cast<double>(kept) / static_cast<double>(total) < 0.3) return {};
  const auto runs = [](const std::vector<Tok>& t, const std::vector<bool>& k) {
    R out;
    for (std::size_t i = 0; i < t.size();) {
      if (k[i]) {
        ++i;
        continue;
      }
      std::size_t last = i, j = i + 1;
      for (;;) {
        if (j < t.size() && !k[j]) {
          last = j++;
        } else if (j + 1 < t.size() && t[j].space && !k[j + 1]) {
          last = ++j;
          ++j;
        } else {
          break;
        }
      }
      out.push_back(TextRange::between(t[i].start, t[last].start + t[last].length));
      i = j;
    }
    return out;
  };
  return {runs(x, kx), runs(y, ky)};
}

// Random lines of `length` pieces and a copy with up to `edits` random edits.
std::pair<std::string, std::string> editedLines(std::mt19937& rng, int length, int edits) {
  // Pieces are not tokens: "a" next to "bb" reads as the one word "abb", so an edit can also join
  // or split words. The list must stay ASCII for the reference, whose byte offsets equal UTF-16
  // units only there.
  const std::vector<std::string> words{"a", "bb", "value", "x", "(", ")", ",", " ", "  ", "_1", "=", "count"};
  std::vector<std::string> pieces;
  for (int i = 0; i < length; ++i) pieces.push_back(words[rng() % words.size()]);
  std::vector<std::string> edited = pieces;
  for (int e = static_cast<int>(rng() % static_cast<unsigned>(edits + 1)); e > 0; --e) {
    // The position may be one past the end, so that an insertion can append. Removing and
    // replacing do nothing there.
    const std::size_t at = rng() % (edited.size() + 1);
    switch (rng() % 3) {
      case 0: edited.insert(edited.begin() + static_cast<long>(at), words[rng() % words.size()]); break;
      case 1:
        if (at < edited.size()) edited.erase(edited.begin() + static_cast<long>(at));
        break;
      default:
        if (at < edited.size()) edited[at] = words[rng() % words.size()];
    }
  }
  std::string a, b;
  for (const auto& p : pieces) a += p;
  for (const auto& p : edited) b += p;
  return {a, b};
}

TEST(WordDiff, AgreesWithThePlainRuleOnEditedLines) {
  // Short lines and long ones (the table spans many 64-column words): the
  // tokens of ASCII text, the table's bit-parallel form and the early answer
  // for rewritten lines must not change any answer.
  std::mt19937 rng(7);
  struct Shape {
    int rounds, longest, edits;
  };
  // The reference knows no length cap, so the lines have to stay within 2000 units. Pieces average
  // just under two characters, which puts 700 of them near 1340; much longer shapes would report
  // false differences.
  for (const Shape shape : {Shape{3000, 14, 4}, Shape{300, 500, 60}, Shape{100, 700, 400}}) {
    int nonEmpty = 0;
    for (int round = 0; round < shape.rounds; ++round) {
      const auto [a, b] = editedLines(rng, 1 + static_cast<int>(rng() % static_cast<unsigned>(shape.longest)),
                                      shape.edits);
      const WordDiff::Ranges expected = reference(a, b);
      nonEmpty += expected.old.empty() && expected.new_.empty() ? 0 : 1;
      ASSERT_EQ(WordDiff::ranges(a, b), expected) << "old \"" << a << "\" new \"" << b << "\"";
    }
    // The cases exercise the ranges, not only the early answers.
    EXPECT_GT(nonEmpty, shape.rounds / 3) << "lines up to " << shape.longest << " pieces";
  }
}

TEST(WordDiff, InvalidBytesCountAsReplacementCharacters) {
  // "\xff" stands for U+FFFD, one unit; the changed word after it keeps its offset.
  const WordDiff::Ranges ranges = WordDiff::ranges("\xff value one", "\xff value two");
  // The replacement character, a space, "value" and another space take 8 units. Counting U+FFFD as
  // its three UTF-8 bytes would put the word at 10.
  EXPECT_EQ(ranges.old, (R{{8, 3}}));
  EXPECT_EQ(ranges.new_, (R{{8, 3}}));
}

}  // namespace
}  // namespace word_diff_test
}  // namespace vesk
