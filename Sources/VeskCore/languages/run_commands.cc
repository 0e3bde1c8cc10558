#include "VeskCore/languages/run_commands.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/core/unicode.h"
#include "VeskCore/core/web_address.h"

namespace vesk {

std::optional<RunPlacement> runPlacement(std::string_view raw) {
  if (raw == "below") return RunPlacement::below;
  if (raw == "right") return RunPlacement::right;
  if (raw == "tab") return RunPlacement::tab;
  return std::nullopt;
}

std::string_view rawValue(RunPlacement placement) {
  switch (placement) {
    case RunPlacement::below: return "below";
    case RunPlacement::right: return "right";
    case RunPlacement::tab: return "tab";
  }
  return "below";
}

namespace RunCommands {

namespace {

// A letter or a number, or a mark that belongs to the character before it.
bool isExtensionCodePoint(UChar32 cp, bool first) {
  if (cp == '+' || cp == '-' || cp == '_') return true;
  switch (u_charType(cp)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return !first;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> tidyExtension(std::string_view key) {
  std::string text = unicode::lowercased(trimmedOfWhiteSpace(key));
  std::size_t start = text.find_first_not_of('.');
  if (start == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(start);
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(rest.size()); i < n;) {
    bool first = i == 0;
    UChar32 cp;
    U8_NEXT(rest.data(), i, n, cp);
    if (cp < 0 || !isExtensionCodePoint(cp, first)) return std::nullopt;
  }
  return "." + std::string(rest);
}

}  // namespace RunCommands

}  // namespace vesk
