// Text from someone else's commits and files that a person reads on a
// terminal (commit messages, change sentences, names), shown through the
// visible-text rule of core: every character that could hide, reorder or
// fake what is shown is written as a visible mark. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk::ShownText {

// The text with each character that isn't visible written as "<U+202E>" and
// each byte that isn't UTF-8 as "<0xFF>"; line feeds and tabs are kept when
// `lines` is true.
std::string visible(std::string_view text, bool lines);

}  // namespace vesk::ShownText
