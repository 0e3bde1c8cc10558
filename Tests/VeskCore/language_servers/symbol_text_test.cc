/*
 * Checks which word of a line SymbolText::word picks for a caret position. Each case gives a
 * UTF-16 line, a caret offset in code units and the word expected, and the test cuts the returned
 * range out of the line to compare the text.
 */
#include "VeskCore/language_servers/symbol_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace symbol_text_test {
namespace {

struct WordCase {
  const char* name;
  std::u16string line;
  std::int64_t at;
  std::optional<std::u16string> word;
};

class SymbolWord : public ::testing::TestWithParam<WordCase> {};

TEST_P(SymbolWord, AtOrJustBeforeTheCaret) {
  const WordCase& c = GetParam();
  auto range = SymbolText::word(c.line, c.at);
  // A case without a word expects no range at all, not an empty one.
  if (!c.word) {
    EXPECT_EQ(range, std::nullopt);
    return;
  }
  ASSERT_TRUE(range);
  EXPECT_EQ(
      c.line.substr(static_cast<std::size_t>(range->location.value()), static_cast<std::size_t>(range->length.value())),
      *c.word);
}

// A caret right behind a word still picks it: offset 3 in "foo bar" gives "foo". In "123abc" the
// whole run starts with a digit, so even a caret before the "a" finds nothing. A combining mark
// belongs to its word, while a surrogate pair ends it.
INSTANTIATE_TEST_SUITE_P(
    LanguageServers, SymbolWord,
    ::testing::Values(
        WordCase{"Inside", u"let foo = 1", 5, u"foo"}, WordCase{"AtTheStart", u"foo()", 0, u"foo"},
        WordCase{"OnTheSpaceAfter", u"foo bar", 3, u"foo"}, WordCase{"AtTheEndOfTheLine", u"call foo", 8, u"foo"},
        WordCase{"PastTheEndIsClamped", u"foo", 40, u"foo"}, WordCase{"BeforeTheStartIsClamped", u"foo", -3, u"foo"},
        WordCase{"BetweenTwoSpaces", u"a  b", 2, std::nullopt}, WordCase{"Empty", u"", 0, std::nullopt},
        WordCase{"LeadingDigit", u"x = 123abc", 7, std::nullopt}, WordCase{"DigitInside", u"x2y", 1, u"x2y"},
        WordCase{"Dollar", u"$scope.x", 2, u"$scope"}, WordCase{"Underscore", u"__init__()", 4, u"__init__"},
        WordCase{"AccentedLetters", u"caf\u00e9 = 1", 2, u"caf\u00e9"},
        WordCase{"CombiningMark", u"cafe\u0301 x", 4, u"cafe\u0301"},
        WordCase{"SurrogateEndsTheWord", u"ab\U0001D400cd", 1, u"ab"},
        WordCase{"OnlyPunctuation", u"+-*", 1, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace symbol_text_test
}  // namespace vesk
