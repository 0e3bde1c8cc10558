// Texts of a plugin that a person reads before turning it on (its title,
// the program lines it runs, the words it leaves for the agent): the
// characters that could hide or change what such a text shows on a terminal
// or a page, and a form of the text that shows every one of them as a mark.
// The rule is the shared one of VisibleText. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::PluginShownText {

// Whether the character can hide or change what is shown: every character
// that isn't VisibleText::isVisible.
bool isHiding(char32_t c);

// The first such character of the text as "U+001B", or "byte 0xFF" for a byte
// that isn't UTF-8; nothing when there is none.
std::optional<std::string> firstHiding(std::string_view text);

// The text with each such character written as "<U+001B>" and each byte that
// isn't UTF-8 as "<0xFF>"; everything else as it is.
std::string visible(std::string_view text);

}  // namespace vesk::PluginShownText
