/*
 * Pins down UTF-16 text handling: line ranges, search, replacement, UTF-8 conversion and word
 * units. Offsets and lengths count 16-bit units, so a character outside the basic plane takes two,
 * and ranges are written as start and length.
 */
#include "VeskCore/text/utf16_text.h"

#include <gtest/gtest.h>

namespace vesk {
namespace utf16_text_test {
namespace {

TEST(UTF16Text, LineRangeEndsAtEveryTerminator) {
  // a LF b CR c CR LF d U+0085 e U+2028 f U+2029 g
  const UTF16Text text(u"a\nb\rc\r\nd\u0085e\u2028f\u2029g");
  // Offsets outside the text are clamped: -3 gives the first line and 99 the last. A line's range
  // includes its terminator, so offset 4 gives {4, 3}, which is c, CR and LF.
  struct Case {
    UTF16Offset offset;
    TextRange line;
  } cases[] = {
      {-3, {0, 2}}, {0, {0, 2}},  {1, {0, 2}},   {2, {2, 2}},   {4, {4, 3}},
      {6, {4, 3}},  // between CR and LF: the line the pair ends
      {7, {7, 2}},  {9, {9, 2}},  {11, {11, 2}}, {13, {13, 1}}, {14, {13, 1}}, {99, {13, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(text.lineRange(c.offset), c.line) << c.offset;

  const UTF16Text ending(u"ab\r\n");
  EXPECT_EQ(ending.lineRange(4), (TextRange{4, 0}));  // the empty last line
  EXPECT_EQ(UTF16Text().lineRange(0), (TextRange{0, 0}));
}

TEST(UTF16Text, ForEachLineLeavesNoEmptyLineAfterAFinalBreak) {
  const auto lines = [](const UTF16Text& text) {
    std::vector<std::u16string> out;
    // The comma expression makes the callback answer true after storing a line, and the walk then
    // goes on to the next one.
    text.forEachLine([&](TextRange content, TextRange) { return out.push_back(text.substring(content)), true; });
    return out;
  };
  EXPECT_EQ(lines(u""), std::vector<std::u16string>{});
  EXPECT_EQ(lines(u"\n"), std::vector<std::u16string>{u""});
  EXPECT_EQ(lines(u"a\r\n\rb\u2028c\n"), (std::vector<std::u16string>{u"a", u"", u"b", u"c"}));
  EXPECT_EQ(lines(u"a\n\nb"), (std::vector<std::u16string>{u"a", u"", u"b"}));
}

TEST(UTF16Text, Find) {
  const UTF16Text text(u"Une \u00C9cole, une \u00E9cole; \U0001F600x");
  EXPECT_EQ(text.find(u"une", {0, text.length()}), (TextRange{11, 3}));
  EXPECT_EQ(text.find(u"une", {0, text.length()}, true), (TextRange{0, 3}));
  EXPECT_EQ(text.find(u"\u00E9COLE", {0, text.length()}, true), (TextRange{4, 5}));
  // The range {5, 25} runs past the 25 units of the text and is cut at the end. Starting at 5
  // skips the match at 4, so the one at 15 is found.
  EXPECT_EQ(text.find(u"\u00E9COLE", {5, text.length()}, true), (TextRange{15, 5}));
  EXPECT_EQ(text.find(u"x", {0, text.length()}, true), (TextRange{24, 1}));
  EXPECT_FALSE(text.find(u"une", {12, 4}).found());  // the match would leave the range
  EXPECT_FALSE(text.find(u"", {0, text.length()}).found());
  EXPECT_EQ(text.find(u"", {0, 1}).location, kNotFound);
}

TEST(UTF16Text, ReplaceAndConversions) {
  UTF16Text text = UTF16Text::fromUTF8("caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(text.length(), 7);
  text.replace({3, 1}, u"e\u0301");
  EXPECT_EQ(text.toUTF8(), "cafe\xCC\x81 \xF0\x9F\x98\x80");
  text.replace({5, 99}, u"!");  // clipped to the text
  EXPECT_EQ(text.units(), u"cafe\u0301!");
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(UTF16Text::fromUTF8("a\xFF" "b").units(), u"a\uFFFDb");
  EXPECT_EQ(UTF16Text(std::u16string{u'a', char16_t(0xD800)}).toUTF8(), "a\xEF\xBF\xBD");
}

TEST(UTF16Text, WordUnits) {
  for (char16_t c : std::u16string(u"aZ09_$\u00E9\u0301\u0661\u4E2D")) EXPECT_TRUE(isWordUnit(c)) << int(c);
  for (char16_t c : std::u16string(u" -.\n\u00A0\u2028")) EXPECT_FALSE(isWordUnit(c)) << int(c);
  // Each half of a surrogate pair is judged alone and is no word unit, whatever character the pair
  // forms.
  EXPECT_FALSE(isWordUnit(0xD83D));
  EXPECT_FALSE(isWordUnit(0xDE00));
}

}  // namespace
}  // namespace utf16_text_test
}  // namespace vesk
