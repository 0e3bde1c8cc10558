/*
 * Picks one unit to start from near the caret, widens left and right while isWordUnit holds, and
 * only then rejects the run if its first unit is a decimal digit.
 */
#include "VeskCore/language_servers/symbol_text.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace vesk::SymbolText {

namespace {

bool isWordUnit(char16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDFFF) return false;
  if (unit == u'$' || unit == u'_') return true;
  return (U_GET_GC_MASK(unit) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isDecimalDigit(char16_t unit) {
  return !(unit >= 0xD800 && unit <= 0xDFFF) && u_charType(unit) == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace

std::optional<TextRange> word(std::u16string_view line, UTF16Offset position) {
  if (line.empty()) return std::nullopt;
  const auto length = static_cast<std::int64_t>(line.size());
  std::int64_t i = std::clamp<std::int64_t>(position.value(), 0, length);
  // At the end of the line, or on a unit outside a word, the caret steps back once: in "foo("
  // position 3 is the bracket, so the search starts at 2 and gives 0 to 3.
  if (i == length || !isWordUnit(line[static_cast<std::size_t>(i)])) {
    if (i == 0) return std::nullopt;
    --i;
    if (!isWordUnit(line[static_cast<std::size_t>(i)])) return std::nullopt;
  }
  std::int64_t start = i;
  while (start > 0 && isWordUnit(line[static_cast<std::size_t>(start - 1)])) --start;
  std::int64_t end = i;
  while (end < length && isWordUnit(line[static_cast<std::size_t>(end)])) ++end;
  if (isDecimalDigit(line[static_cast<std::size_t>(start)])) return std::nullopt;
  return TextRange::between(start, end);
}

}  // namespace vesk::SymbolText
