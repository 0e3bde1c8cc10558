/*
 * Checks conversion between file bytes in many encodings and UTF-8 text, in both directions. Most
 * tests decode bytes, compare the encoding and text found, and then look at roundTrips, which
 * tells whether writing the text back would restore the file. With no encoding named, decoding
 * tries Unicode, then a statistical detector, then Windows 1252 and ISO Latin 1; with one named,
 * it either succeeds in that encoding or gives nothing. Encoding can also take the file's old
 * bytes, which decide whether a byte order mark is written.
 */
#include "VeskCore/core/text_encoding.h"

#include <gtest/gtest.h>

namespace vesk {
namespace text_encoding_test {
namespace {

using TextEncodings::decode;
using TextEncodings::encode;

// Stands in for the detector as decode's third argument, so that the outcome depends on the
// fallback encodings alone.
std::optional<TextEncodings::Detected> noAnswer(std::string_view) { return std::nullopt; }

TEST(TextEncodings, ChoicesAndNames) {
  const auto& choices = TextEncodings::choices();
  // Stops the test on a wrong size, because the fixed index 7 below needs that many entries.
  ASSERT_EQ(choices.size(), 16u);
  EXPECT_EQ(choices.front(), (TextEncodings::Choice{"UTF-8", TextEncoding::utf8}));
  EXPECT_EQ(choices[7], (TextEncodings::Choice{"Cyrillic (KOI8-R)", TextEncoding::koi8R}));
  EXPECT_EQ(choices.back(), (TextEncodings::Choice{"Mac OS Roman", TextEncoding::macOSRoman}));
  // Equal addresses show that repeated calls return one shared list rather than a new one.
  EXPECT_EQ(&choices, &TextEncodings::choices());

  EXPECT_EQ(TextEncodings::name(TextEncoding::utf16LittleEndian), "UTF-16 Little Endian");
  EXPECT_EQ(TextEncodings::name(TextEncoding::koreanEUC), "Korean (EUC)");
  EXPECT_EQ(TextEncodings::name(TextEncoding::ascii), "US-ASCII");  // outside the list: the character set's name
  // An identifier with no known name is still given a printable one, built from its number.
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
    // UTF-16 rows pass an explicit length, since their zero bytes would end a plain C string.
    // Literals are split after some hex escapes because a following letter such as c would be read
    // as another hex digit.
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
    // No encoding is passed, so the bytes alone must lead to the expected one.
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
  struct Case {
    const char* name;
    std::string bytes;
    TextEncoding encoding;
    std::string text;
  } cases[] = {
      {"Windows 1252", "caf\xE9 \x80 \x9C", TextEncoding::windows1252, "caf\xC3\xA9 \xE2\x82\xAC \xC5\x93"},
      // Bytes that Windows 1252 leaves undefined: only ISO Latin 1 decodes them.
      {"ISO Latin 1", "caf\xE9 \x80 \x81", TextEncoding::isoLatin1, "caf\xC3\xA9 \xC2\x80 \xC2\x81"},
      {"each undefined byte", "\x8D\x8F\x90\x9D", TextEncoding::isoLatin1, "\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
  };
  for (const auto& c : cases) {
    // In the first two rows 0xE9 opens a three-byte UTF-8 sequence but a space follows, so UTF-8
    // is out. Windows 1252 then reads 0x80 as the euro sign and 0x9C as the oe ligature. When 0x81
    // appears instead, that encoding has no character for it and ISO Latin 1 takes over, turning
    // 0x80 and 0x81 into the control characters U+0080 and U+0081.
    auto decoded = decode(c.bytes, std::nullopt, noAnswer);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(decoded->encoding, c.encoding) << c.name;
    EXPECT_EQ(decoded->text, c.text) << c.name;
    EXPECT_TRUE(decoded->roundTrips) << c.name;
  }
  // Windows 1252 neither decodes nor encodes what it does not define.
  EXPECT_FALSE(decode("a\x81", TextEncoding::windows1252));
  // The text holds U+0081, written C2 81 in UTF-8. Windows 1252 has no byte for it, while ISO
  // Latin 1 maps it straight to 0x81.
  EXPECT_FALSE(encode("a\xC2\x81", TextEncoding::windows1252));
  EXPECT_EQ(encode("a\xC2\x81", TextEncoding::isoLatin1), "a\x81");
}

// Short words of Western text as files of one word hold them: the detector is
// unsure of so little text, and they must not come back as UTF-16 or as East
// Asian characters.
TEST(TextEncodings, ShortWesternWordsDecodeAsWritten) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"cafe", "caf\xC3\xA9"},
      {"creme", "cr\xC3\xA8me"},
      {"tres", "tr\xC3\xA8s"},
      {"deja", "d\xC3\xA9j\xC3\xA0"},
      {"voila", "voil\xC3\xA0"},
      {"ete", "\xC3\xA9t\xC3\xA9"},
      {"resume", "r\xC3\xA9sum\xC3\xA9"},
      {"naive", "na\xC3\xAFve"},
      {"noel", "No\xC3\xABl"},
      {"foret", "for\xC3\xAAt"},
      {"chateau", "ch\xC3\xA2teau"},
      {"garcon", "gar\xC3\xA7on"},
      {"ca", "\xC3\xA7" "a"},
      {"gout", "go\xC3\xBBt"},
      {"Strasse", "Stra\xC3\x9F" "e"},
      {"Fuss", "Fu\xC3\x9F"},
      {"gruessen", "gr\xC3\xBC\xC3\x9F" "en"},
      {"Groesse", "Gr\xC3\xB6\xC3\x9F" "e"},
      {"Tuer", "T\xC3\xBCr"},
      {"Oel", "\xC3\x96l"},
      {"Muenchen", "M\xC3\xBCnchen"},
      {"Aerger", "\xC3\x84rger"},
      {"hoeren", "h\xC3\xB6ren"},
      {"Kaese", "K\xC3\xA4se"},
      {"gefaellt", "gef\xC3\xA4llt"},
      {"Wuerzburg", "W\xC3\xBCrzburg"},
      {"Gruesse aus Koeln", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln"},
      // Characters that only Windows 1252 has, in its 0x80 to 0x9F row.
      {"coeur", "c\xC5\x93ur"},
      {"Oeuvre", "\xC5\x92uvre"},
      {"c'est", "c\xE2\x80\x99" "est"},
      {"euro", "5 \xE2\x82\xAC"},
      {"Preis", "Preis: 5 \xE2\x82\xAC"},
      {"German quotes", "\xE2\x80\x9EHallo\xE2\x80\x9C"},
      {"German single quotes", "\xE2\x80\x9Aja\xE2\x80\x98"},
      {"ellipsis", "\xE2\x80\xA6und so"},
      {"dash", "\xE2\x80\x93Strich"},
      {"bullet", "\xE2\x80\xA2Punkt"},
      {"Gruesse with quotes", "\xE2\x80\x9EGr\xC3\xBC\xC3\x9F" "e\xE2\x80\x9C"},
  };
  for (const auto& c : cases) {
    // The table holds UTF-8, so this makes the bytes a Windows 1252 file of the word would have.
    auto bytes = encode(c.text, TextEncoding::windows1252);
    ASSERT_TRUE(bytes) << c.name;
    auto decoded = decode(*bytes);
    ASSERT_TRUE(decoded) << c.name;
    // Only the text is compared: several encodings can give the same text for such short input, so
    // the one chosen is merely printed on failure.
    EXPECT_EQ(decoded->text, c.text) << c.name << " as " << TextEncodings::name(decoded->encoding);
    EXPECT_TRUE(decoded->roundTrips) << c.name;
    // Latin-1 files of the same words, where they have no Windows 1252 characters.
    if (auto latin1 = encode(c.text, TextEncoding::isoLatin1)) {
      // The two encodings differ only in bytes 0x80 to 0x9F. Where Latin 1 can hold the word,
      // equal bytes mean that the decoding above covers the Latin 1 file as well.
      EXPECT_EQ(*latin1, *bytes) << c.name;
    }
  }
}

TEST(TextEncodings, DetectorTakesUnicodeOnlyBehindItsMark) {
  // UTF-16 of accented words without a mark is no UTF-8; it is not guessed.
  const std::string unmarked("c\0a\0f\0\xE9\0", 8);
  // These are the four letters of an accented word in eight bytes. 0xE9 followed by a zero byte
  // breaks UTF-8, unlike the plain ASCII case in DetectsUnicodeAndMarks, so detection has no
  // answer to give.
  EXPECT_FALSE(TextEncodings::detect(unmarked));
  auto decoded = decode(unmarked);
  ASSERT_TRUE(decoded);
  // Each of these bytes, zeros included, has a meaning in Windows 1252, so the fallback stops
  // there and never reaches Latin 1.
  EXPECT_EQ(decoded->encoding, TextEncoding::windows1252);
}

TEST(TextEncodings, DetectorRefusesLossyAnswers) {
  // Long enough Cyrillic text for the statistical detector to recognise.
  std::string russian = "\xD0\xAD\xD1\x82\xD0\xBE \xD0\xBF\xD1\x80\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE\xD0\xB9 "
                        "\xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82 \xD0\xBD\xD0\xB0 \xD1\x80\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xBE\xD0\xBC "
                        "\xD1\x8F\xD0\xB7\xD1\x8B\xD0\xBA\xD0\xB5. ";
  std::string text;
  // Eight copies give the detector enough letters to judge their frequencies.
  for (int i = 0; i < 8; ++i) text += russian;
  auto bytes = encode(text, TextEncoding::windows1251);
  ASSERT_TRUE(bytes);
  auto detected = TextEncodings::detect(*bytes);
  ASSERT_TRUE(detected);
  // Whatever the guess, its text is exact: it encodes back to the same bytes.
  EXPECT_EQ(encode(detected->text, detected->encoding), *bytes) << TextEncodings::name(detected->encoding);
  auto decoded = decode(*bytes);
  ASSERT_TRUE(decoded);
  // This is stricter than the check on detect above, which accepts any encoding that restores the
  // bytes: decode has to settle on the one the text was written in.
  EXPECT_EQ(decoded->encoding, TextEncoding::windows1251) << TextEncodings::name(decoded->encoding);
  EXPECT_EQ(decoded->text, text);
  EXPECT_TRUE(decoded->roundTrips);
}

// An encoding that is named is never replaced by a fallback. Three bytes leave half a UTF-16 unit
// over, and 0x81 in Shift JIS begins a two-byte character that never ends; both give no text
// instead of a partial one.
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
    // Reduces the result to its text, so that a refusal stays distinct from an empty text.
    EXPECT_EQ(decoded ? std::optional<std::string>(decoded->text) : std::nullopt, c.text) << c.name;
  }
}

TEST(TextEncodings, EncodeIsLosslessAndMarksOnlyUnicode) {
  struct Case {
    const char* name;
    std::string text;
    TextEncoding encoding;
    // Bytes the file held before. A mark is written only if these begin with the mark of the
    // target encoding: FF FE in front of big-endian output adds nothing, and a UTF-8 mark does
    // nothing for Latin 1. Text that already starts with a mark does not get a second one.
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
    // Makes a view of the table's own string, which outlives the call. Having no earlier bytes is
    // passed on as nullopt.
    auto existing = c.existing ? std::optional<std::string_view>(*c.existing) : std::nullopt;
    EXPECT_EQ(encode(c.text, c.encoding, existing), c.bytes) << c.name;
  }
}

TEST(TextEncodings, RoundTripsReportsFilesThatWouldChange) {
  // Two marks: the text keeps the second, and writing it back would drop one.
  auto decoded = decode("\xEF\xBB\xBF\xEF\xBB\xBF" "a");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->encoding, TextEncoding::utf8);
  // Seven bytes go in and the text keeps four of them, the second mark and the letter. Since that
  // text already begins with a mark, encoding adds none and four bytes come back.
  EXPECT_FALSE(decoded->roundTrips);
}

}  // namespace
}  // namespace text_encoding_test
}  // namespace vesk
