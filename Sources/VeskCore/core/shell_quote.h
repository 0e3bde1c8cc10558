// Quoting of words for a POSIX shell: the one shell quoting of the whole
// system. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::ShellQuote {

// A word of ASCII letters, digits and _-./:=+,@% passes unchanged; the empty
// word becomes ''; anything else is single-quoted with each ' written '\''.
std::string quote(std::string_view word);

// Each word quoted, joined with one space.
std::string join(const std::vector<std::string>& words);

}  // namespace vesk::ShellQuote
