#include "VeskCore/core/visible_text.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include <cstdint>

#include "VeskCore/core/text_rules.h"

namespace vesk::VisibleText {

namespace {

// A replacement character decoded from a single byte stands for a byte that
// isn't UTF-8; so does the first byte of an overlong form, of a surrogate and
// of a value past U+10FFFF, which well-formed UTF-8 never holds.
bool isStrayByte(char32_t c, std::size_t length) {
  if (length == 1) return c == 0xFFFD;
  const char32_t shortest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  return c < shortest || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF;
}

std::string codePoint(char32_t c) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)); }

}  // namespace

bool isVisible(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c > 0x10FFFF) return false;
  const auto character = static_cast<UChar32>(c);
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
    default: return false;
  }
}

std::optional<std::string> firstHidden(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const char32_t c = TextRules::decodeAt(text, i, length);
    if (isStrayByte(c, length)) return fmt::format("byte 0x{:02X}", static_cast<unsigned char>(text[i]));
    if (!isVisible(c)) return codePoint(c);
    i += length;
  }
  return std::nullopt;
}

std::string marked(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const char32_t c = TextRules::decodeAt(text, i, length);
    if (isStrayByte(c, length)) {
      // Only the first byte: the rest are read again, each on its own.
      length = 1;
      out += fmt::format("<0x{:02X}>", static_cast<unsigned char>(text[i]));
    } else if (!isVisible(c)) {
      out += "<" + codePoint(c) + ">";
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace vesk::VisibleText
