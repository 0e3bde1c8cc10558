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
// The text is walked by user-perceived characters. A line comment ends before
// a line feed, a carriage return, or the two together, which stay; a comment
// that never ends drops the rest of the text. Never fails.
std::string strip(std::string_view text);

}  // namespace vesk::JSONC
