// White space as the agents' texts trim it: Unicode's White_Space characters,
// line breaks among them. Pure functions of UTF-8 text; any thread.
#pragma once

#include <string_view>

namespace vesk::WhiteSpace {

// The text without white space and line breaks (tab, LF, VT, FF, CR, U+0085,
// the space separators, U+2028, U+2029) at either end. Invalid UTF-8 is kept.
std::string_view trimmed(std::string_view text);

// Whether a character ends a line: LF, VT, FF, CR, U+0085, U+2028 or U+2029.
bool isLineBreak(char32_t c);

}  // namespace vesk::WhiteSpace
