/*
 * Walks text one UTF-8 sequence at a time, telling characters that show from those that don't.
 * characterAt decodes a sequence or reports a bad byte, and isVisible judges the result by ICU's
 * properties. firstHidden stops at the first offender, while marked goes through the whole text.
 */
#include "VeskCore/core/visible_text.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk::VisibleText {

namespace {

// The character at i and its length; nothing for a byte that doesn't begin
// a well-formed UTF-8 sequence (overlong forms, surrogates and values past
// U+10FFFF included), which stands alone.
std::optional<char32_t> characterAt(std::string_view text, std::size_t i, std::size_t& length) {
  if (utf8::sequenceLength(text.substr(i)) == 0) {
    // A length of 1 lets marked step past the bad byte and try again at the next one.
    length = 1;
    return std::nullopt;
  }
  return TextRules::decodeAt(text, i, length);
}

std::string codePoint(char32_t c) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)); }

}  // namespace

bool isVisible(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // Checked before the cast, since UChar32 is signed.
  if (c > 0x10FFFF) return false;
  const auto character = static_cast<UChar32>(c);
  // Must come before the category test: the Hangul filler U+3164 counts as a letter and the
  // variation selector U+FE0F as a mark, so the switch would accept both.
  if (u_hasBinaryProperty(character, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return false;
  // Shows as nothing, and is used as a filler that escapes the ignorable set.
  if (c == 0x2800) return false;
  switch (u_charType(character)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return true;
    // Categories not listed are hidden, so a code point that the ICU in use has as unassigned gets
    // a mark.
    default: return false;
  }
}

std::optional<std::string> firstHidden(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = characterAt(text, i, length);
    if (!c) return fmt::format("byte 0x{:02X}", static_cast<unsigned char>(text[i]));
    if (!isVisible(*c)) return codePoint(*c);
    i += length;
  }
  return std::nullopt;
}

// "a", U+200B and the byte 0xFF come out as "a<U+200B><0xFF>".
std::string marked(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = characterAt(text, i, length);
    if (!c) {
      out += fmt::format("<0x{:02X}>", static_cast<unsigned char>(text[i]));
    } else if (!isVisible(*c)) {
      out += "<" + codePoint(*c) + ">";
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace vesk::VisibleText
