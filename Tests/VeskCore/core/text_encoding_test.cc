#include "VeskCore/core/text_encoding.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using TextEncodings::decode;
using TextEncodings::encode;

std::optional<TextEncodings::Detected> noAnswer(std::string_view) { return std::nullopt; }

TEST(TextEncodings, ChoicesAndNames) {
  const auto& choices = TextEncodings::choices();
  ASSERT_EQ(choices.size(), 16u);
  EXPECT_EQ(choices.front(), (TextEncodings::Choice{"UTF-8", TextEncoding::utf8}));
  EXPECT_EQ(choices[7], (TextEncodings::Choice{"Cyrillic (KOI8-R)", TextEncoding::koi8R}));
  EXPECT_EQ(choices.back(), (TextEncodings::Choice{"Mac OS Roman", TextEncoding::macOSRoman}));
  EXPECT_EQ(&choices, &TextEncodings::choices());

  EXPECT_EQ(TextEncodings::name(TextEncoding::utf16LittleEndian), "UTF-16 Little Endian");
  EXPECT_EQ(TextEncodings::name(TextEncoding::koreanEUC), "Korean (EUC)");
  EXPECT_EQ(TextEncodings::name(TextEncoding::ascii), "US-ASCII");  // outside the list: the character set's name
  EXPECT_EQ(TextEncodings::name(TextEncoding{123456}), "Encoding 123456");

  // Every offered encoding converts: plain ASCII letters survive a round trip.
  for (const auto& choice : choices) {
    auto bytes = encode("Plain text", choice.encoding);
    ASSERT_TRUE(bytes) << choice.name;
    auto back = decode(*bytes, choice.encoding);
    ASSERT_TRUE(back) << choice.name;
    EXPECT_EQ(back->text, "Plain text") << choice.name;
    EXPECT_TRUE(back->roundTrips) << choice.name;
  }
}

TEST(TextEncodings, DetectsUnicodeAndMarks) {
  struct Case {
    const char* name;
    std::string bytes;
    TextEncoding encoding;
    std::string text;
  } cases[] = {
      {"ASCII", "hello", TextEncoding::utf8, "hello"},
      {"UTF-8 with mark", "\xEF\xBB\xBF" "caf\xC3\xA9", TextEncoding::utf8, "caf\xC3\xA9"},
      {"UTF-16LE with mark", std::string("\xFF\xFE" "h\0\xE9\0", 6), TextEncoding::utf16LittleEndian, "h\xC3\xA9"},
      {"UTF-16BE with mark", std::string("\xFE\xFF\0h\0\xE9", 6), TextEncoding::utf16BigEndian, "h\xC3\xA9"},
      // Without a mark, ASCII UTF-16 is valid UTF-8, zero bytes and all.
      {"UTF-16LE without mark", std::string("h\0i\0", 4), TextEncoding::utf8, std::string("h\0i\0", 4)},
      {"empty", "", TextEncoding::utf8, ""},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.bytes);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(decoded->encoding, c.encoding) << c.name;
    EXPECT_EQ(decoded->text, c.text) << c.name;
    EXPECT_TRUE(decoded->roundTrips) << c.name;
    // One mark back in front, never two.
    EXPECT_EQ(encode(decoded->text, decoded->encoding, c.bytes), c.bytes) << c.name;
  }
}

TEST(TextEncodings, FallsBackWhenDetectorIsSilent) {
  auto decoded = decode("caf\xE9 \x80 \x81", std::nullopt, noAnswer);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->encoding, TextEncoding::windows1252);
  EXPECT_EQ(decoded->text, "caf\xC3\xA9 \xE2\x82\xAC \xC2\x81");
  EXPECT_TRUE(decoded->roundTrips);
}

TEST(TextEncodings, DetectorRefusesLossyAnswers) {
  // Long enough Cyrillic text for the statistical detector to recognise.
  std::string russian = "\xD0\xAD\xD1\x82\xD0\xBE \xD0\xBF\xD1\x80\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE\xD0\xB9 "
                        "\xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82 \xD0\xBD\xD0\xB0 \xD1\x80\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xBE\xD0\xBC "
                        "\xD1\x8F\xD0\xB7\xD1\x8B\xD0\xBA\xD0\xB5. ";
  std::string text;
  for (int i = 0; i < 8; ++i) text += russian;
  auto bytes = encode(text, TextEncoding::windows1251);
  ASSERT_TRUE(bytes);
  auto detected = TextEncodings::detect(*bytes);
  ASSERT_TRUE(detected);
  // Whatever the guess, its text is exact: it encodes back to the same bytes.
  EXPECT_EQ(encode(detected->text, detected->encoding), *bytes) << TextEncodings::name(detected->encoding);
  auto decoded = decode(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->encoding, TextEncoding::windows1251) << TextEncodings::name(decoded->encoding);
  EXPECT_EQ(decoded->text, text);
  EXPECT_TRUE(decoded->roundTrips);
}

TEST(TextEncodings, GivenEncodingIsStrict) {
  struct Case {
    const char* name;
    std::string bytes;
    TextEncoding encoding;
    std::optional<std::string> text;
  } cases[] = {
      {"invalid UTF-8", "caf\xE9", TextEncoding::utf8, std::nullopt},
      {"odd UTF-16", std::string("a\0b", 3), TextEncoding::utf16LittleEndian, std::nullopt},
      {"bad Shift JIS", "\x81", TextEncoding::shiftJIS, std::nullopt},
      {"Latin 1", "caf\xE9", TextEncoding::isoLatin1, "caf\xC3\xA9"},
      {"Shift JIS", "\x93\xFA\x96\x7B", TextEncoding::shiftJIS, "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"unknown identifier", "abc", TextEncoding{123456}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.bytes, c.encoding);
    EXPECT_EQ(decoded ? std::optional<std::string>(decoded->text) : std::nullopt, c.text) << c.name;
  }
}

TEST(TextEncodings, EncodeIsLosslessAndMarksOnlyUnicode) {
  struct Case {
    const char* name;
    std::string text;
    TextEncoding encoding;
    std::optional<std::string> existing;
    std::optional<std::string> bytes;
  } cases[] = {
      {"outside Latin 1", "\xE2\x82\xAC", TextEncoding::isoLatin1, std::nullopt, std::nullopt},
      {"inside Latin 1", "\xC3\xA9", TextEncoding::isoLatin1, std::nullopt, "\xE9"},
      {"UTF-8, no existing bytes", "a", TextEncoding::utf8, std::nullopt, "a"},
      {"UTF-8, file had a mark", "a", TextEncoding::utf8, "\xEF\xBB\xBFold", "\xEF\xBB\xBF" "a"},
      {"UTF-8, file had none", "a", TextEncoding::utf8, "old", "a"},
      {"UTF-8, text has its own mark", "\xEF\xBB\xBF" "a", TextEncoding::utf8, "\xEF\xBB\xBFold", "\xEF\xBB\xBF" "a"},
      {"UTF-16BE, file had a mark", "a", TextEncoding::utf16BigEndian, "\xFE\xFF", std::string("\xFE\xFF\0a", 4)},
      {"UTF-16BE, other mark", "a", TextEncoding::utf16BigEndian, "\xFF\xFE", std::string("\0a", 2)},
      {"Latin 1 never marked", "a", TextEncoding::isoLatin1, "\xEF\xBB\xBF", "a"},
      {"invalid UTF-8 text", "\xFF", TextEncoding::utf8, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto existing = c.existing ? std::optional<std::string_view>(*c.existing) : std::nullopt;
    EXPECT_EQ(encode(c.text, c.encoding, existing), c.bytes) << c.name;
  }
}

TEST(TextEncodings, RoundTripsReportsFilesThatWouldChange) {
  // Two marks: the text keeps the second, and writing it back would drop one.
  auto decoded = decode("\xEF\xBB\xBF\xEF\xBB\xBF" "a");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->encoding, TextEncoding::utf8);
  EXPECT_FALSE(decoded->roundTrips);
}

}  // namespace
}  // namespace vesk
