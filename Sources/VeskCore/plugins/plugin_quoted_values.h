// Whether a command template puts quotes of its own around a "${...}" value:
// values are quoted for the shell when a terminal line is filled, and quotes
// around them would let a value's own quotes end the quoting. Pure; any thread.
#pragma once

#include <string_view>

namespace vesk::PluginTemplate {

// Whether "${" stands inside a quoted stretch: a single or double quote
// opens one, the same quote not after a backslash closes it.
bool hasQuotedValue(std::string_view text);

}  // namespace vesk::PluginTemplate
