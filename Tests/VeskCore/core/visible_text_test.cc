/*
 * Checks which code points count as visible and how the others are spelled out in text. A table
 * tests single code points through isVisible. The second test feeds whole UTF-8 strings to marked,
 * which replaces each hidden character or ill-formed byte with a readable tag, and to firstHidden,
 * which names just the first of them.
 */
#include "VeskCore/core/visible_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace visible_text_test {
namespace {

// One code point and whether it shows as itself.
struct Row {
  // Printed when a row fails, since many of these characters would show nothing in the test
  // output.
  const char* name;
  char32_t c;
  bool visible;
};

TEST(VisibleText, ShowsOnlyCharactersThatShowThemselves) {
  // The visible rows come first, the hidden ones after. The combining accent counts as visible
  // though it has no width of its own, while blanks other than the plain space are hidden. The
  // last value is cast from a number because a character literal can't hold anything past
  // U+10FFFF.
  const Row rows[] = {
      {"letter", U'a', true},
      {"space", U' ', true},
      {"tilde", U'~', true},
      {"accented letter", U'\u00E9', true},
      {"combining accent", U'\u0301', true},
      {"han", U'\u4E2D', true},
      {"arabic letter", U'\u0627', true},
      {"euro", U'\u20AC', true},
      {"emoji", U'\U0001F600', true},
      {"tab", U'\t', false},
      {"line feed", U'\n', false},
      {"carriage return", U'\r', false},
      {"escape", U'\x1B', false},
      {"delete", U'\x7F', false},
      {"c1 control", U'\u009B', false},
      {"no-break space", U'\u00A0', false},
      {"ideographic space", U'\u3000', false},
      {"soft hyphen", U'\u00AD', false},
      {"combining grapheme joiner", U'\u034F', false},
      {"hangul choseong filler", U'\u115F', false},
      {"hangul jungseong filler", U'\u1160', false},
      {"hangul filler", U'\u3164', false},
      {"halfwidth hangul filler", U'\uFFA0', false},
      {"mongolian vowel separator", U'\u180E', false},
      {"zero width space", U'\u200B', false},
      {"zero width non-joiner", U'\u200C', false},
      {"zero width joiner", U'\u200D', false},
      {"word joiner", U'\u2060', false},
      {"invisible plus", U'\u2064', false},
      {"byte order mark", U'\uFEFF', false},
      {"variation selector", U'\uFE0F', false},
      {"supplementary variation selector", U'\U000E0100', false},
      {"tag letter", U'\U000E0041', false},
      {"cancel tag", U'\U000E007F', false},
      {"tag begin", U'\U000E0001', false},
      {"left-to-right mark", U'\u200E', false},
      {"right-to-left override", U'\u202E', false},
      {"first strong isolate", U'\u2068', false},
      {"arabic letter mark", U'\u061C', false},
      {"line separator", U'\u2028', false},
      {"paragraph separator", U'\u2029', false},
      {"braille blank", U'\u2800', false},
      {"private use", U'\uE000', false},
      {"unassigned", U'\U000E0080', false},
      {"beyond unicode", static_cast<char32_t>(0x110000), false},
  };
  for (const Row& row : rows) EXPECT_EQ(VisibleText::isVisible(row.c), row.visible) << row.name;
}

TEST(VisibleText, MarksWhatDoesNotShow) {
  EXPECT_EQ(VisibleText::marked("ok \xC3\xA9"), "ok \xC3\xA9");
  // Only the escape character is replaced: the [2K after it is plain ASCII and stays. Code points
  // are padded to four hex digits.
  EXPECT_EQ(VisibleText::marked("a\tb\x1B[2K\r"), "a<U+0009>b<U+001B>[2K<U+000D>");
  // F3 A0 81 81 decodes to the tag letter U+E0041, which takes five digits.
  EXPECT_EQ(VisibleText::marked("run\xF3\xA0\x81\x81!"), "run<U+E0041>!");
  // FF never occurs in UTF-8, so there is no code point to name and the tag shows the raw byte.
  EXPECT_EQ(VisibleText::marked("x\xFFy"), "x<0xFF>y");
  // Forms that well-formed UTF-8 never holds are bytes, not the characters they would spell.
  EXPECT_EQ(VisibleText::marked("a\xC0\xAF" "b\xE0\x80\xAF\xED\xA0\x80\xF4\x90\x80\x80"),
            "a<0xC0><0xAF>b<0xE0><0x80><0xAF><0xED><0xA0><0x80><0xF4><0x90><0x80><0x80>");
  // C1 81 would spell the letter A in an overlong form. It is reported as a byte, and only the
  // first of the two.
  EXPECT_EQ(VisibleText::firstHidden("a\xC1\x81"), "byte 0xC1");
  EXPECT_EQ(VisibleText::firstHidden("fine"), std::nullopt);
  // The line feed at the end is hidden too, but the zero width space comes first.
  EXPECT_EQ(VisibleText::firstHidden("a\xE2\x80\x8B b\n"), "U+200B");
  // A lead byte with nothing after it is reported the same way.
  EXPECT_EQ(VisibleText::firstHidden("a\xC0"), "byte 0xC0");
}

}  // namespace
}  // namespace visible_text_test
}  // namespace vesk
