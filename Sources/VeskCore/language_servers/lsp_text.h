// Small text helpers the language-server readers share: trimming UTF-8 text
// by classes of code points. Stateless; any thread.
#pragma once

#include <string_view>

namespace vesk::LSPText {

// LF, VT, FF, CR, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t c);

// Without space, tab and the other Unicode space separators at either end.
std::string_view trimmedOfBlanks(std::string_view text);
std::string_view trimmedOfLineBreaks(std::string_view text);
// Without any Unicode white space, line breaks included, at either end.
std::string_view trimmedOfWhiteSpace(std::string_view text);

}  // namespace vesk::LSPText
