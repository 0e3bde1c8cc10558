/*
 * Checks that UserCharacters cuts UTF-8 text into the same pieces as ICU's character break
 * iterator. Each sample goes through both cutters, which return plain lists of strings, so a
 * disagreement shows as two unequal lists. A last block then checks the queries on single
 * characters against one short string.
 */
#include "VeskCore/core/user_characters.h"

#include <memory>

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

namespace vesk {
namespace user_characters_test {
namespace {

// ICU's cut of the whole text at once: what the quicker cut must agree with.
std::vector<std::string> wholeCut(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  breaks->setText(ut, status);
  std::vector<std::string> pieces;
  // ICU reads the UTF-8 in place through the UText, so its boundaries are byte offsets and can go
  // straight into substr.
  int32_t from = breaks->first();
  // from takes the old boundary before to moves on, so the pieces join without gaps. Empty text
  // reaches DONE at once and gives no pieces.
  for (int32_t to = breaks->next(); to != icu::BreakIterator::DONE; from = to, to = breaks->next()) {
    pieces.push_back(text.substr(from, to - from));
  }
  breaks.reset();
  utext_close(ut);
  return pieces;
}

std::vector<std::string> ourCut(const std::string& text) {
  UserCharacters c(text);
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < c.count(); ++i) pieces.emplace_back(c.at(i));
  return pieces;
}

TEST(UserCharacters, AgreesWithACutOfTheWholeText) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"ASCII with CR LF", "{\r\n\"a\": 1,\r\r\n}\n"},
      {"combining mark after a quote", "\"\xCC\x81x\""},
      {"combining mark after CR LF", "a\r\n\xCC\x81"},
      {"CR then a non-ASCII line feed", "\r\xC2\x85x"},
      {"prepend mark before a digit", "\"\xD8\x80" "1\","},
      {"emoji with joiners and modifiers", "// 👩🏽‍💻 and 👨‍👩‍👧 done\n"},
      {"flags in a row", "\"🇫🇷🇩🇪🇯🇵\": 1"},
      {"Hangul jamo", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8,"},
      {"Devanagari conjunct", "\"क्ष\""},
      {"Chinese comment", "  // 终端字体\n  \"a\": 1"},
      {"variation selector after an ASCII digit", "1\xEF\xB8\x8F\xE2\x83\xA3,"},
      {"invalid bytes", "[\"\xff\xfe\", \xc3]"},
      {"non-ASCII at the very end", "ab\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(ourCut(c.text), wholeCut(c.text)) << c.name;

  // Six bytes make three characters: the quote with its accent (bytes 0 to 2), a bare quote (3)
  // and CR LF (4 and 5). An accented quote must not pass for a quote, and start at count() gives
  // the text's length.
  UserCharacters c("\"\xCC\x81\"\r\n");
  EXPECT_FALSE(c.is(0, '"'));
  EXPECT_TRUE(c.is(1, '"'));
  EXPECT_TRUE(c.isLineEnd(2));
  EXPECT_EQ(c.start(c.count()), 6u);
}

}  // namespace
}  // namespace user_characters_test
}  // namespace vesk
