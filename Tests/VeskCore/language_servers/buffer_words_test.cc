/*
 * Checks the word scan behind text-based completion and the arithmetic that turns a chosen
 * completion into text changes. The word tests run a UTF-16 text, or a range of it, through the
 * scan and compare the UTF-8 words that come out; the prefix tests look the other way, from a
 * caret back to the start of its word. The edit tests follow the two stages in their order of use:
 * carets become replace ranges, then ranges, new text and extra changes become a change list and
 * new carets. Offsets and lengths count UTF-16 units throughout.
 */
#include "VeskCore/language_servers/buffer_words.h"

#include <gtest/gtest.h>

#include <set>

namespace vesk {
namespace buffer_words_test {
namespace {

// Copies the unordered result into an ordered set, so a failed comparison prints the words in a
// stable order.
std::set<std::string> sorted(const std::unordered_set<std::string>& words) { return {words.begin(), words.end()}; }

struct WordsCase {
  const char* name;
  std::u16string text;
  std::set<std::string> words;
};

class BufferWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(BufferWords, OfTheWholeText) { EXPECT_EQ(sorted(WordIndex::words(GetParam().text)), GetParam().words); }

// The cases fix the bounds of a word: at least 2 units and at most 128. A run of 129 is dropped
// whole, not cut to its first 128. Digits cannot start a word but may continue one, so "123abc"
// gives "abc", "42" gives nothing and "x9" stays.
INSTANTIATE_TEST_SUITE_P(
    LanguageServers, BufferWords,
    ::testing::Values(
        WordsCase{"OneLetter", u"a", {}}, WordsCase{"TwoLetters", u"ab", {"ab"}},
        WordsCase{"LongestWord", std::u16string(128, u'w'), {std::string(128, 'w')}},
        WordsCase{"TooLongIsNoWordAtAll", std::u16string(129, u'w') + u" ok", {"ok"}},
        WordsCase{"LeadingDigitsSkipped", u"123abc 42 x9", {"abc", "x9"}},
        WordsCase{"PunctuationSeparates", u"foo-bar.baz(qux)", {"foo", "bar", "baz", "qux"}},
        WordsCase{"DollarAndUnderscoreBelong", u"$scope __init__", {"$scope", "__init__"}},
        WordsCase{"LineSeparatorSeparates", u"ab\u2028cd", {"ab", "cd"}},
        WordsCase{"Empty", u"", {}}),
    [](const auto& p) { return std::string(p.param.name); });

// Letters outside ASCII join words, while the ideographic full stop U+3002 and the fullwidth comma
// U+FF0C separate them just as ASCII punctuation does.
TEST(BufferWords, NonASCIIWordsComeOutAsUTF8) {
  EXPECT_EQ(sorted(WordIndex::words(u"caf\u00e9 \u4e2d\u6587")), (std::set<std::string>{"caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87"}));
  EXPECT_EQ(sorted(WordIndex::words(u"\u4e2d\u6587\u3002\u65e5\u672c\uff0c\u6c49\u5b57")),
            (std::set<std::string>{"\xE4\xB8\xAD\xE6\x96\x87", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\xB1\x89\xE5\xAD\x97"}));
  // An unpaired surrogate half is a word unit, written as U+FFFD.
  EXPECT_EQ(sorted(WordIndex::words(std::u16string(u"a") + char16_t(0xD800))), (std::set<std::string>{"a\xEF\xBF\xBD"}));
}

TEST(BufferWords, RangesAndLongTexts) {
  std::u16string text = u"alpha beta gamma";
  EXPECT_EQ(sorted(WordIndex::words(text, TextRange{6, 4})), (std::set<std::string>{"beta"}));
  // A range cuts through words without widening to their borders: units 7 to 9 of the text leave
  // "eta" out of "beta".
  EXPECT_EQ(sorted(WordIndex::words(text, TextRange{7, 3})), (std::set<std::string>{"eta"}));
  EXPECT_TRUE(WordIndex::words(text, TextRange{3, 0}).empty());
  EXPECT_EQ(sorted(WordIndex::words(text, TextRange{11, 100})), (std::set<std::string>{"gamma"})) << "cut to the text";
  // A word across the old 4096-unit chunk border is whole.
  std::u16string big = std::u16string(4094, u' ') + u"straddles" + std::u16string(10, u' ');
  EXPECT_EQ(sorted(WordIndex::words(big)), (std::set<std::string>{"straddles"}));
}

struct PrefixCase {
  const char* name;
  std::u16string text;
  std::int64_t caret;
  std::optional<TextRange> range;
};

class WordBeforeCaret : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(WordBeforeCaret, IsFound) { EXPECT_EQ(WordIndex::prefix(GetParam().text, GetParam().caret), GetParam().range); }

// The prefix runs from the word's start to the caret and ignores what follows: in "x = value"
// caret 7 gives units 4 to 6, "val". Leading digits are left out here too, so "12ab" gives {2, 2}
// and digits alone give no range.
INSTANTIATE_TEST_SUITE_P(
    LanguageServers, WordBeforeCaret,
    ::testing::Values(PrefixCase{"AtZero", u"abc", 0, std::nullopt},
                      PrefixCase{"PastTheEnd", u"abc", 4, std::nullopt},
                      PrefixCase{"AfterASpace", u"ab ", 3, std::nullopt},
                      PrefixCase{"InsideAWord", u"x = value", 7, TextRange{4, 3}},
                      PrefixCase{"LettersThenDigits", u"x ab12", 6, TextRange{2, 4}},
                      PrefixCase{"DigitsAlone", u"x 123", 5, std::nullopt},
                      PrefixCase{"DigitsBeforeLetters", u"12ab", 4, TextRange{2, 2}},
                      PrefixCase{"FromTheStart", u"abc", 3, TextRange{0, 3}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BufferWords, ItemsLeaveOutTheExcludedWordOnly) {
  // Exclusion compares case, so "Word" survives when "word" is left out.
  auto items = WordIndex::items({"Word", "word", "other"}, std::string_view("word"));
  std::set<std::string> labels;
  for (const auto& item : items) {
    labels.insert(item.label);
    EXPECT_EQ(item.kind, CompletionItem::Kind::text);
    EXPECT_FALSE(item.isFromServer);
    EXPECT_FALSE(item.preselect);
    EXPECT_EQ(item.raw, std::nullopt);
    EXPECT_EQ(item.insertText, std::nullopt);
  }
  EXPECT_EQ(labels, (std::set<std::string>{"Word", "other"}));
  EXPECT_EQ(WordIndex::items({"a1", "b2"}).size(), 2u);
}

// The arguments are the carets, the units to take left and right of each, optional word starts
// (one a caret), and the text length. Ranges must not overlap, since each is replaced separately.
TEST(CompletionEdits, RangesAtSeveralCarets) {
  // Three units apart with left 5: the second range starts where the first ends.
  EXPECT_EQ(CompletionEdit::ranges({5, 8}, 5, 0, std::nullopt, 20), (std::vector<TextRange>{{0, 5}, {5, 3}}));
  // Word starts raise the lower bound; right never passes the next caret or the end.
  EXPECT_EQ(CompletionEdit::ranges({4, 10}, 4, 3, std::vector<UTF16Offset>{2, 9}, 12),
            (std::vector<TextRange>{{2, 5}, {9, 3}}));
  // With right 5, the first range would reach 9 but stops at the next caret, 6; the last runs
  // freely to 11.
  EXPECT_EQ(CompletionEdit::ranges({4, 6}, 0, 5, std::nullopt, 12), (std::vector<TextRange>{{4, 2}, {6, 5}}));
  // Nothing typed yet: an empty range at the caret.
  EXPECT_EQ(CompletionEdit::ranges({3}, 0, 0, std::nullopt, 3), (std::vector<TextRange>{{3, 0}}));
}

TextChange change(std::int64_t at, std::int64_t length, std::u16string text) { return {{at, length}, std::move(text)}; }

TEST(CompletionEdits, ChangesAndCarets) {
  // Two carets each replacing two typed units.
  auto made = CompletionEdit::make({{2, 2}, {10, 2}}, u"foobar", {});
  EXPECT_EQ(made.changes, (std::vector<TextChange>{change(2, 2, u"foobar"), change(10, 2, u"foobar")}));
  // Carets are positions after all changes: the first is 2 + 6 = 8, the second 10 + 6 plus the 4
  // units gained at the first range, so 20.
  EXPECT_EQ(made.carets, (std::vector<UTF16Offset>{8, 20}));

  // Extra changes: at the very start or end of a range kept, inside it dropped,
  // overlapping dropped, elsewhere kept; at one location the extra comes first.
  auto withExtras = CompletionEdit::make(
      {{10, 4}}, u"xy",
      {change(10, 0, u"<"), change(14, 0, u">"), change(12, 0, u"!"), change(13, 3, u""), change(0, 0, u"import;\n")});
  // Changes are sorted by location and keep offsets of the unedited text; only the carets are
  // shifted.
  EXPECT_EQ(withExtras.changes, (std::vector<TextChange>{change(0, 0, u"import;\n"), change(10, 0, u"<"),
                                                          change(10, 4, u"xy"), change(14, 0, u">")}));
  // Shifted by the import (8) and the "<" (1) before it.
  EXPECT_EQ(withExtras.carets, (std::vector<UTF16Offset>{10 + 8 + 1 + 2}));
}

}  // namespace
}  // namespace buffer_words_test
}  // namespace vesk
