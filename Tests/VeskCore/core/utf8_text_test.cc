#include "VeskCore/core/utf8_text.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// Each maximal ill-formed subpart becomes one U+FFFD.
TEST(UTF8Text, RepairsIllFormedSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"a\xFF" "b", "a" + kFFFD + "b"},
      {"\xE2\x82", kFFFD},                              // cut short
      {"\xE2\x82z", kFFFD + "z"},
      {"\xF0\x9F\x98", kFFFD},                          // cut-short emoji
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},          // surrogate
      {"\xC0\xAF", kFFFD + kFFFD},                      // overlong
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // past U+10FFFF
      {"\x80\x80", kFFFD + kFFFD},                      // stray continuations
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::repaired(c.in), c.out) << c.in;
    EXPECT_EQ(utf8::isValid(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(utf8::isValid(utf8::repaired(c.in)));
  }
  EXPECT_EQ(utf8::sequenceLength("\xF0\x9F\x98\x80!"), 4u);
  EXPECT_EQ(utf8::sequenceLength("\xF0\x9F\x98"), 0u);
  EXPECT_EQ(utf8::sequenceLength(""), 0u);
}

TEST(UTF8Text, CountsCharacters) {
  EXPECT_EQ(utf8::characterCount("ab"), 2u);
  EXPECT_EQ(utf8::characterCount("a\r\nb"), 3u);
  EXPECT_EQ(utf8::characterCount("e\xCC\x81"), 1u);                  // e and a combining accent
  EXPECT_EQ(utf8::characterCount("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 1u);  // thumbs up, skin tone
}

}  // namespace
}  // namespace vesk
