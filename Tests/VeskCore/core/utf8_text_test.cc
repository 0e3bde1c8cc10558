/*
 * Checks the UTF-8 helpers on well-formed, ill-formed and cut-short input: repair, validity,
 * sequence length, character count and trimming. Repair and validity share one table, run first on
 * the bare samples and then with ASCII around them. Trimming has its own table, where each row
 * names the character test to trim by and the expected result for both ends, the start alone and
 * the end alone.
 */
#include "VeskCore/core/utf8_text.h"

#include <gtest/gtest.h>

namespace vesk {
namespace utf8_text_test {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFFFD = "\xEF\xBF\xBD";

// Each maximal ill-formed subpart becomes one U+FFFD.
TEST(UTF8Text, RepairsIllFormedSequences) {
  // The number of marks depends on how far a sequence could still have been valid. F0 9F 98 is a
  // good start of an emoji, so it gives one mark. ED can't be followed by A0, so ED A0 80 breaks
  // at once and gives three.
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
    // No column for validity is needed: text is valid exactly when repair leaves it as it was.
    EXPECT_EQ(utf8::isValid(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(utf8::isValid(utf8::repaired(c.in)));
  }
  // The same among long ASCII runs, at every offset from the start of a word of eight.
  for (std::size_t before = 0; before < 20; ++before) {
    for (const auto& c : cases) {
      // The 17 letters after the sample also put ASCII behind a cut-short sequence that ended the
      // text in the first loop. E2 82 must still become a single mark, with no b swallowed.
      const std::string in = std::string(before, 'a') + c.in + std::string(17, 'b');
      EXPECT_EQ(utf8::isValid(in), c.in == c.out) << before << " " << c.in;
      EXPECT_EQ(utf8::repaired(in), std::string(before, 'a') + c.out + std::string(17, 'b')) << before;
    }
  }
  // Only the first sequence is measured, so the exclamation mark doesn't count. Zero stands for
  // both a cut-short sequence and empty text.
  EXPECT_EQ(utf8::sequenceLength("\xF0\x9F\x98\x80!"), 4u);
  EXPECT_EQ(utf8::sequenceLength("\xF0\x9F\x98"), 0u);
  EXPECT_EQ(utf8::sequenceLength(""), 0u);
}

TEST(UTF8Text, CountsCharacters) {
  EXPECT_EQ(utf8::characterCount("ab"), 2u);
  // CR LF is one character, so a, the line break and b make three.
  EXPECT_EQ(utf8::characterCount("a\r\nb"), 3u);
  EXPECT_EQ(utf8::characterCount("e\xCC\x81"), 1u);                  // e and a combining accent
  EXPECT_EQ(utf8::characterCount("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 1u);  // thumbs up, skin tone
}

// Trimming drops whole code points the test accepts and stops at anything else,
// an invalid or cut-short sequence included.
TEST(UTF8Text, TrimsByACharacterTest) {
  const std::string emoji = "\xF0\x9F\x98\x80", emSpace = "\xE2\x80\x83", noBreakSpace = "\xC2\xA0";
  // drop is the character test handed to the trimming functions, which lets one table cover both
  // isBlank and isWhiteSpace. They differ on line breaks: isBlank leaves a leading line feed in
  // place, and the spaces behind it stay too.
  struct Case {
    const char* name;
    std::string in;
    bool (*drop)(char32_t);
    std::string both, start, end;
  } cases[] = {
      {"empty", "", utf8::isBlank, "", "", ""},
      {"only blanks", " \t" + emSpace, utf8::isBlank, "", "", ""},
      {"ASCII blanks", " \ta b\t ", utf8::isBlank, "a b", "a b\t ", " \ta b"},
      {"Unicode blanks", emSpace + noBreakSpace + "x" + "\xE3\x80\x80", utf8::isBlank, "x", "x\xE3\x80\x80",
       emSpace + noBreakSpace + "x"},
      {"blanks keep line breaks", "\n a \r\n", utf8::isBlank, "\n a \r\n", "\n a \r\n", "\n a \r\n"},
      {"white space takes line breaks", "\n\xE2\x80\xA8 a \r\n", utf8::isWhiteSpace, "a", "a \r\n",
       "\n\xE2\x80\xA8 a"},
      {"four-byte neighbours", emSpace + emoji + emSpace + emoji + emSpace, utf8::isBlank,
       emoji + emSpace + emoji, emoji + emSpace + emoji + emSpace, emSpace + emoji + emSpace + emoji},
      {"invalid bytes stop it", " \xFF a \x80 ", utf8::isBlank, "\xFF a \x80", "\xFF a \x80 ", " \xFF a \x80"},
      {"cut-short sequences stop it", " \xE2\x80 a \xE2\x80 ", utf8::isBlank, "\xE2\x80 a \xE2\x80",
       "\xE2\x80 a \xE2\x80 ", " \xE2\x80 a \xE2\x80"},
      {"a space's bytes apart stop it", "\x80\x83 a \xE2\x80", utf8::isBlank, "\x80\x83 a \xE2\x80",
       "\x80\x83 a \xE2\x80", "\x80\x83 a \xE2\x80"},
      {"stray continuations before a space", "a\x80\x80\x80\x80" + emSpace, utf8::isBlank, "a\x80\x80\x80\x80",
       "a\x80\x80\x80\x80" + emSpace, "a\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::trimmed(c.in, c.drop), c.both);
    EXPECT_EQ(utf8::trimmedStart(c.in, c.drop), c.start);
    // Trimming from the end has to find where the last code point starts by going over
    // continuation bytes. In the last row only E2 80 83 may go, and the four stray 80 bytes before
    // it must stay.
    EXPECT_EQ(utf8::trimmedEnd(c.in, c.drop), c.end);
  }
}

}  // namespace
}  // namespace utf8_text_test
}  // namespace vesk
