/*
 * Strips Unicode white space from both ends of UTF-8 text without copying it, and tells which code
 * points break lines.
 */
#include "VeskCore/agents/white_space.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vesk::WhiteSpace {

std::string_view trimmed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // Ill-formed bytes give a negative c and end the trimming, so they stay in the result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  // Stopping at start leaves all-blank text as an empty view.
  while (end > start) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool isLineBreak(char32_t c) {
  // The range takes in vertical tab and form feed.
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace vesk::WhiteSpace
