// VisibleText: the rule for texts that came from elsewhere (a plugin, an
// extension package, a shared change) before they reach a terminal or a
// page. A text is shown as it is only in characters from a fixed set of
// visible ones; every other character is written as a mark such as
// "<U+200B>", so nothing can hide, reorder, erase or add to what is shown.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::VisibleText {

// Whether the character shows as itself: the printable ASCII characters
// (space to "~"), and beyond ASCII the letters, marks, numbers, punctuation
// and symbols that Unicode doesn't call ignorable by default. Not among them:
// tab and every other control, line and paragraph separators, spaces other
// than the ASCII space, format characters (zero-width ones, bidirectional
// controls, tags, the soft hyphen), fillers, variation selectors, the blank
// braille pattern, private-use, surrogate and unassigned code points.
bool isVisible(char32_t c);

// The first character of the text that isn't visible, as "U+001B", or
// "byte 0xFF" for a byte that isn't UTF-8; nothing when every one is.
std::optional<std::string> firstHidden(std::string_view text);

// The text with each character that isn't visible written as "<U+001B>" and
// each byte that isn't UTF-8 as "<0xFF>"; the rest as it is.
std::string marked(std::string_view text);

}  // namespace vesk::VisibleText
