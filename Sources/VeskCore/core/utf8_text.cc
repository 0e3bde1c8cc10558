#include "VeskCore/core/utf8_text.h"

#include <cstdint>

#include <unicode/utf8.h>

namespace vesk::utf8 {

bool isValid(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  if (static_cast<std::size_t>(length) != bytes.size()) return false;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string repaired(std::string_view bytes) {
  if (isValid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int64_t length = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < length) {
    // Work in windows that fit the macro's 32-bit offsets.
    int32_t window = static_cast<int32_t>(std::min<int64_t>(length - i, 1 << 30));
    int32_t j = 0;
    while (j < window) {
      int32_t start = j;
      UChar32 c;
      U8_NEXT(s + i, j, window, c);
      if (c < 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(bytes.substr(static_cast<std::size_t>(i + start), static_cast<std::size_t>(j - start)));
      }
    }
    i += window;
  }
  return out;
}

}  // namespace vesk::utf8
