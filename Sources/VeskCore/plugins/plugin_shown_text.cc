#include "VeskCore/plugins/plugin_shown_text.h"

#include <fmt/format.h>

#include <cstdint>

#include "VeskCore/core/text_rules.h"

namespace vesk::PluginShownText {

namespace {

// A replacement character decoded from a single byte stands for a byte that isn't UTF-8.
bool isStrayByte(char32_t c, std::size_t length) { return c == 0xFFFD && length == 1; }

std::string codePoint(char32_t c) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)); }

}  // namespace

bool isHiding(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::optional<std::string> firstHiding(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const char32_t c = TextRules::decodeAt(text, i, length);
    if (isStrayByte(c, length)) return fmt::format("byte 0x{:02X}", static_cast<unsigned char>(text[i]));
    if (isHiding(c)) return codePoint(c);
    i += length;
  }
  return std::nullopt;
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const char32_t c = TextRules::decodeAt(text, i, length);
    if (isStrayByte(c, length)) {
      out += fmt::format("<0x{:02X}>", static_cast<unsigned char>(text[i]));
    } else if (isHiding(c)) {
      out += "<" + codePoint(c) + ">";
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace vesk::PluginShownText
