// Small text helpers the language-server readers share: trimming UTF-8 text
// by classes of code points. Stateless; any thread.
#pragma once

#include <string_view>

namespace vesk::LSPText {

// Space, tab and the other Unicode space separators.
bool isBlank(char32_t c);
// LF, VT, FF, CR, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t c);
// Any Unicode white space, line breaks included.
bool isWhiteSpace(char32_t c);

std::string_view trimmed(std::string_view text, bool (*drop)(char32_t));
inline std::string_view trimmedOfBlanks(std::string_view text) { return trimmed(text, isBlank); }
inline std::string_view trimmedOfLineBreaks(std::string_view text) { return trimmed(text, isLineBreak); }
inline std::string_view trimmedOfWhiteSpace(std::string_view text) { return trimmed(text, isWhiteSpace); }

}  // namespace vesk::LSPText
