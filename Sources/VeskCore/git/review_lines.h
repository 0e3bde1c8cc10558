// How review notes cut text into lines: at line feeds for finding and quoting
// lines (a carriage return stays at the end of its line, so text with CR LF
// ends is cut like any other), and at every line-break character for the
// first line of a note or of what an element shows. Stateless; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vesk::ReviewLines {

// The pieces between line feeds, empty ones included, but for an empty last
// piece (the text ended with a line feed); an empty text has no lines.
std::vector<std::string_view> cut(std::string_view text);

// The first line that is not empty, lines ending at LF, VT, FF, CR, CR LF,
// U+0085, U+2028 and U+2029; nothing when every line is empty.
std::optional<std::string_view> firstWithText(std::string_view text);

}  // namespace vesk::ReviewLines
