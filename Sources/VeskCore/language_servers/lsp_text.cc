#include "VeskCore/language_servers/lsp_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace vesk::LSPText {

bool isBlank(char32_t c) {
  return c == U'\t' || c == U' ' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isLineBreak(char32_t c) {
  return (c >= U'\n' && c <= U'\r') || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trimmed(std::string_view text, bool (*drop)(char32_t)) {
  // Texts here are message parts, far below 2 GiB.
  const auto size = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t start = 0;
  while (start < size) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(text.data(), next, size, c);
    if (c < 0 || !drop(static_cast<char32_t>(c))) break;
    start = next;
  }
  std::int32_t end = size;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(text.data(), start, previous, c);
    if (c < 0 || !drop(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace vesk::LSPText
