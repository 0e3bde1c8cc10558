/*
 * Checks the text handling around the index without opening a database. terms() picks search words
 * out of what a person typed, and matchExpression() quotes and joins them into a full-text query.
 * searchable() puts spaces around characters of scripts written without them, so that each is
 * indexed as a word; readable() folds those spaces away again, and plain() removes the match
 * marks. The spacing of queries and of indexed text has to agree, or phrases in those scripts
 * would stop matching.
 */
#include <gtest/gtest.h>

#include "VeskCore/conversations/conversation_index.h"

namespace vesk {
namespace conversation_index_text_test {
namespace {

using Strings = std::vector<std::string>;

struct TermsCase {
  const char* name;
  std::string text;
  Strings terms;
};

class SearchTerms : public testing::TestWithParam<TermsCase> {};

TEST_P(SearchTerms, Found) { EXPECT_EQ(ConversationIndex::terms(GetParam().text), GetParam().terms); }

// The first case drops "how", "do", "i" and "the" and keeps "css-grid" whole. Lower-casing comes
// before duplicates are removed, so "Parser PARSER" yields one term. A single letter is dropped
// but a single ideograph or kana stays, and a final capital sigma becomes the word-end form.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchTerms,
    testing::Values(
        TermsCase{"StopWordsAndPunctuation", "How do I fix the CSS-grid layout?", {"fix", "css-grid", "layout"}},
        TermsCase{"LowerCasedOnceEach", "Parser PARSER parser_v2 v1.2", {"parser", "parser_v2", "v1.2"}},
        TermsCase{"SingleLettersDropped", "x y z2", {"z2"}},
        TermsCase{"OneIdeographKept", "\u8A9E x", {"\u8A9E"}},
        TermsCase{"OneKanaKept", "\u306E", {"\u306E"}},
        TermsCase{"AccentedWordsWhole", "Caf\u00E9 na\u0308ive", {"caf\u00E9", "na\u0308ive"}},
        TermsCase{"GreekCapitals", "\u039B\u039F\u0393\u039F\u03A3", {"\u03BB\u03BF\u03B3\u03BF\u03C2"}},
        TermsCase{"JapaneseRunIsOneTerm", "\u65E5\u672C\u8A9E\u3092\u691C\u7D22\u3002OK",
                  {"\u65E5\u672C\u8A9E\u3092\u691C\u7D22", "ok"}},
        TermsCase{"NothingLeft", "the a an ? !", {}}),
    [](const testing::TestParamInfo<TermsCase>& c) { return std::string(c.param.name); });

TEST(MatchExpression, PhrasesJoined) {
  EXPECT_EQ(ConversationIndex::matchExpression({"fix", "css-grid"}, " AND "), "\"fix\" AND \"css-grid\"");
  // Quotes inside a term become spaces, so a term never ends its phrase early.
  EXPECT_EQ(ConversationIndex::matchExpression({"a\"b", "\" OR x"}, " OR "), "\"a b\" OR \"OR x\"");
  // Terms made up of quotes and blanks leave no phrase, and nullopt tells the caller that there is
  // nothing to ask.
  EXPECT_EQ(ConversationIndex::matchExpression({"\"\"", " ", ""}, " OR "), std::nullopt);
  EXPECT_EQ(ConversationIndex::matchExpression({}, " OR "), std::nullopt);
  // The two spaces inside are those searchable() puts between neighbouring ideographs; the outer
  // ones are trimmed.
  EXPECT_EQ(ConversationIndex::matchExpression({"\u65E5\u672C"}, " OR "), "\"\u65E5  \u672C\"");
}

TEST(IndexSpacing, SearchableAndReadable) {
  // Every ideograph gets a space on both sides, hence two between neighbours. Hangul is treated
  // alike below, while the ideographic comma gets none.
  EXPECT_EQ(ConversationIndex::searchable("\u65E5\u672C\u8A9E"), " \u65E5  \u672C  \u8A9E ");
  EXPECT_EQ(ConversationIndex::readable(" \u65E5  \u672C  \u8A9E "), "\u65E5\u672C\u8A9E");
  EXPECT_EQ(ConversationIndex::searchable("plain text"), "plain text");
  EXPECT_EQ(ConversationIndex::searchable("a\u3001\uD55C"), "a\u3001 \uD55C ");
}

struct ReadableCase {
  const char* name;
  std::string text;
  std::string readable;
};

class ReadableExcerpt : public testing::TestWithParam<ReadableCase> {};

TEST_P(ReadableExcerpt, Folded) { EXPECT_EQ(ConversationIndex::readable(GetParam().text), GetParam().readable); }

// Whether a gap stays depends on the characters around it, looking past any marks: it goes between
// two CJK characters and stays beside a Latin one. With no character before or after it, the gap
// is dropped too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadableExcerpt,
    testing::Values(
        ReadableCase{"RunsBecomeOneSpace", "a  \n\t b", "a b"},
        ReadableCase{"EndsDropped", "  x  ", "x"},
        ReadableCase{"LatinBesideIdeograph", "word \u65E5", "word \u65E5"},
        ReadableCase{"NoSpaceBetweenCJKAndFullWidth", "\u65E5 \uFF01 \u3002", "\u65E5\uFF01\u3002"},
        ReadableCase{"MarksFollowTheNextCharacter", "\u65E5 \x01\u672C\x02 \x01x\x02", "\u65E5\x01\u672C\x02 \x01x\x02"},
        ReadableCase{"MarkWithNothingAfter", "a \x02", "a\x02"},
        ReadableCase{"LeadingMarkTakesNoSpace", " \x01 a", "\x01" "a"},
        ReadableCase{"OtherWhiteSpace", "a\u3000\u00A0b", "a b"}),
    [](const testing::TestParamInfo<ReadableCase>& c) { return std::string(c.param.name); });

TEST(IndexSpacing, ReadableOfManyMarksStaysLinear) {
  // Runs separated only by marks share one look ahead.
  std::string text = "a";
  // Looking ahead anew from each of the 200000 gaps would take about 20 billion steps. No
  // character follows, so all the spaces go and the marks remain.
  for (int i = 0; i < 200000; ++i) text += " \x01";
  auto folded = ConversationIndex::readable(text);
  EXPECT_EQ(folded, "a" + std::string(200000, '\x01'));
}

TEST(IndexSpacing, PlainDropsMarks) {
  // The literal is split after \x01 because "f" is a hexadecimal digit and would be read as part
  // of the escape.
  EXPECT_EQ(ConversationIndex::plain("\x01" "fix\x02 the \x01grid\x02"), "fix the grid");
}

}  // namespace
}  // namespace conversation_index_text_test
}  // namespace vesk
