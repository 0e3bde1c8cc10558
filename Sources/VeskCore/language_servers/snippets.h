// Snippet text of completion items made plain: placeholders give their
// default text, choices their first choice, tab stops and variables with
// braces nothing, escapes the character they escape. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk::Snippets {

// Walks the text by user-perceived characters; an unclosed placeholder gives
// its default text up to the end.
std::string plainText(std::string_view snippet);

}  // namespace vesk::Snippets
