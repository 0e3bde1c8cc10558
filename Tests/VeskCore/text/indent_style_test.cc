#include "VeskCore/text/indent_style.h"

#include <gtest/gtest.h>

#include "VeskCore/text/text_change.h"

namespace vesk {
namespace indent_style_test {
namespace {

TEST(IndentStyle, Detect) {
  const struct Case {
    std::u16string text;
    std::int64_t sampleLines;
    IndentStyle style;
  } cases[] = {
      {u"", 100, IndentStyle::spaces(4)},
      {u"a\n\tb\n\t\tc\n", 100, IndentStyle::tabs(4)},
      {u"a\n  b\n    c\n  d\n", 100, IndentStyle::spaces(2)},
      {u"a\n    b\n        c\n    d\ne\n", 100, IndentStyle::spaces(4)},
      {u"a\n  b\nc\n    d\n", 100, IndentStyle::spaces(2)},  // steps 2, 2, 4, 4: the smaller wins
      {u"a\n b\nc\n", 100, IndentStyle::spaces(4)},           // a step of 1 does not count
      {u"a\n          b\n", 100, IndentStyle::spaces(4)},      // nor one of 10
      {u"a\n   b\n", 100, IndentStyle::spaces(3)},
      {u"\t\n", 100, IndentStyle::tabs(4)},                     // a TAB and its LF is a tab line
      {u"a\n\n\n\n  b\n", 4, IndentStyle::spaces(4)},           // blank lines count towards the sample
      {u"a\n\n\n\n  b\n", 5, IndentStyle::spaces(2)},
      {u"a\n   \n  b\n", 100, IndentStyle::spaces(2)},          // a line of spaces is skipped
      {u"a\n  \tb\n\tc\n", 100, IndentStyle::spaces(2)},        // spaces then TAB: a space line
      {u"\ta\n\tb\n  c\n", 100, IndentStyle::tabs(4)},
      {u"  a\r\n    b\r\n", 100, IndentStyle::spaces(2)},
      {u"a\n  ", 100, IndentStyle::spaces(4)},                   // spaces up to the end: skipped
  };
  for (const auto& c : cases) EXPECT_EQ(IndentStyle::detect(c.text, c.sampleLines), c.style) << utf8(c.text);
}

TEST(IndentStyle, UnitAndWidth) {
  EXPECT_EQ(IndentStyle::tabs(8).unit(), u"\t");
  EXPECT_EQ(IndentStyle::tabs(8).width(), 8);
  EXPECT_EQ(IndentStyle::spaces(3).unit(), u"   ");
  EXPECT_EQ(IndentStyle::spaces(3).kind(), IndentStyle::Kind::spaces);
  // A width of 0 would make tab stops divide by zero.
  EXPECT_EQ(IndentStyle::spaces(0).width(), 1);
  EXPECT_EQ(IndentStyle::spaces(0).unit(), u" ");
  EXPECT_EQ(IndentStyle::tabs(-2).width(), 1);
  EXPECT_NE(IndentStyle::tabs(4), IndentStyle::spaces(4));
}

TEST(TextEdit, Coalesced) {
  const UTF16Text text(u"abcdefg");
  EXPECT_FALSE(TextEdit{}.coalesced(text));
  const TextEdit edit{{{{2, 1}, u"x"}, {{5, 0}, u"y"}}, {0, 0}};
  EXPECT_EQ(edit.coalesced(text), (TextChange{{2, 3}, u"xdey"}));
  EXPECT_EQ(applyingChanges(text, {*edit.coalesced(text)}), applyingChanges(text, edit.changes));
  EXPECT_EQ(applyingChanges(text, edit.changes).units(), u"abxdeyfg");
}

}  // namespace
}  // namespace indent_style_test
}  // namespace vesk
