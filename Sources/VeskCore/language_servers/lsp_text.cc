/*
 * Trims UTF-8 text at both ends by handing utf8::trimmed one predicate per class of code points,
 * so the three trims differ just in what they drop.
 */
#include "VeskCore/language_servers/lsp_text.h"

#include "VeskCore/core/utf8_text.h"

namespace vesk::LSPText {

bool isLineBreak(char32_t c) {
  return (c >= U'\n' && c <= U'\r') || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string_view trimmedOfBlanks(std::string_view text) { return utf8::trimmed(text, utf8::isBlank); }

std::string_view trimmedOfLineBreaks(std::string_view text) { return utf8::trimmed(text, isLineBreak); }

std::string_view trimmedOfWhiteSpace(std::string_view text) { return utf8::trimmed(text, utf8::isWhiteSpace); }

}  // namespace vesk::LSPText
