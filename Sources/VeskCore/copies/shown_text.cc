#include "VeskCore/copies/shown_text.h"

#include <fmt/format.h>

#include "VeskCore/core/utf8_text.h"

namespace vesk::ShownText {

bool isHiding(char32_t c) {
  auto in = [c](char32_t low, char32_t high) { return c >= low && c <= high; };
  return c < 0x20 || in(0x7F, 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E || c == 0x200F ||
         in(0x202A, 0x202E) || in(0x2066, 0x2069) || c == 0x00AD || c == 0x034F || c == 0x115F || c == 0x1160 ||
         c == 0x17B4 || c == 0x17B5 || in(0x180B, 0x180F) || in(0x200B, 0x200D) || in(0x2060, 0x2064) ||
         in(0x206A, 0x206F) || c == 0x3164 || c == 0xFEFF || c == 0xFFA0 || in(0xFFF9, 0xFFFB) ||
         in(0xE0000, 0xE007F) || in(0xE0100, 0xE01EF);
}

namespace {

char32_t decoded(std::string_view sequence) {
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

}  // namespace

std::string visible(std::string_view text, bool lines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8::sequenceLength(text.substr(i));
    if (length == 0) {
      out += fmt::format("<0x{:02X}>", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    const char32_t c = decoded(sequence);
    if (lines && (c == '\n' || c == '\t')) {
      out += static_cast<char>(c);
    } else if (isHiding(c)) {
      out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
    } else {
      out.append(sequence);
    }
    i += length;
  }
  return out;
}

}  // namespace vesk::ShownText
