// PluginPattern: whether a file matches one of a manifest's file patterns (a
// viewer's or a file button's `patterns`, a highlight's `files`). "?" is one
// byte other than "/", "*" any run of bytes without "/", "**" any run at all
// ("**/" also none); letter case is ignored on both sides. Pure; any thread.
#pragma once

#include <string_view>

namespace vesk::PluginPattern {

// A pattern holding "/" is matched against the whole path, with "**/" put in
// front unless it begins with "**/" or "/"; any other pattern against the
// path's last component (trailing slashes ignored). Both sides are lower-cased
// with full Unicode rules and compared as UTF-8 bytes.
bool matches(std::string_view pattern, std::string_view path);

// The match itself, without lower-casing or the rules above; work and memory
// grow with the product of the two lengths, whatever stars the pattern holds.
bool wildcard(std::string_view pattern, std::string_view text);

}  // namespace vesk::PluginPattern
