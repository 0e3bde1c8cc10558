// JSONC: turns JSON with comments (line comments, block comments and
// trailing commas, as in the settings and keybindings files) into plain JSON
// text that a standard reader accepts. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk::JSONC {

// The text without its comments and without every comma that stands right
// before a closing brace or bracket (white space and comments between them
// allowed). Strings are copied untouched; nothing is put in a comment's place.
// The text is walked by code points, never by user-perceived characters: a
// joiner or a mark next to a quote leaves the quote a quote. A line comment
// ends before a line feed, a carriage return, or the two together, which
// stay; a comment that never ends drops the rest of the text. Never fails.
std::string strip(std::string_view text);

// The text after its leading UTF-8 byte order mark, or the text itself when
// it has none. JSON readers pass over one mark at the very start only.
std::string_view withoutByteOrderMark(std::string_view text);

}  // namespace vesk::JSONC
