// Whether a short text is number characters (any Unicode number: decimal
// digits, letter numbers and other numbers), as function keys ("f12") and the
// numbered commands ("focusGroup3") end. Pure; any thread.
#pragma once

#include <string_view>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vesk {

// The number of code points of `text` when every one is a number character;
// 0 when the text is empty, is not UTF-8 or holds anything else.
inline int numberCharacterCount(std::string_view text) {
  int count = 0;
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return 0;
    int8_t type = u_charType(c);
    if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER) return 0;
    ++count;
  }
  return count;
}

}  // namespace vesk
