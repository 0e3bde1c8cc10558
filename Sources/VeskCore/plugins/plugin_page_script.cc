// Finding a script written inside a panel page, by hand: the regular
// expression that states the rule takes time quadratic in a page full of
// unclosed "<script" tags.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/plugins/plugin_validator_run.h"

namespace vesk::PluginValidator::detail {

namespace {

constexpr std::string_view kOpening = "<script";
constexpr std::string_view kSource = "src=";

// The regular-expression engine's word characters.
bool isWordCharacter(UChar32 c) {
  if (c == 0x200C || c == 0x200D || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Characters the engine passes over when it looks for the character before a boundary.
bool isSkippedForBoundary(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || u_charType(c) == U_FORMAT_CHAR;
}

// Whether a word boundary stands before the "s" at byte `at`: the nearest
// character before it that is not a combining or format character is no word character.
bool boundaryBefore(std::string_view page, std::size_t at) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(page.data());
  auto index = static_cast<int32_t>(at);
  while (index > 0) {
    UChar32 c = 0;
    U8_PREV(bytes, 0, index, c);
    if (c < 0) return true;
    if (!isSkippedForBoundary(c)) return !isWordCharacter(c);
  }
  return true;
}

// Whether anything but white space follows `at`.
bool anythingAfter(std::string_view page, std::size_t at) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(page.data());
  auto index = static_cast<int32_t>(at);
  const auto length = static_cast<int32_t>(page.size());
  while (index < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, index, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return true;
  }
  return false;
}

}  // namespace

bool hasInlineScript(std::string_view page) {
  // Tags whose attributes end at the same ">" share it and the last "src=" before it.
  std::size_t close = std::string_view::npos;
  std::size_t lastSource = std::string_view::npos;
  for (std::size_t open = page.find(kOpening); open != std::string_view::npos; open = page.find(kOpening, open + 1)) {
    const std::size_t attributes = open + kOpening.size();
    if (close == std::string_view::npos || close < attributes) {
      close = page.find('>', attributes);
      // No ">" after this tag means none after any later one either.
      if (close == std::string_view::npos) return false;
      lastSource = std::string_view::npos;
      for (std::size_t at = page.find(kSource, attributes); at != std::string_view::npos && at < close;
           at = page.find(kSource, at + 1)) {
        if (boundaryBefore(page, at)) lastSource = at;
      }
    }
    const bool hasSource = lastSource != std::string_view::npos && lastSource >= attributes;
    // A tag without src decides: what follows its ">" is the script or nothing.
    if (!hasSource) return anythingAfter(page, close + 1);
  }
  return false;
}

}  // namespace vesk::PluginValidator::detail
