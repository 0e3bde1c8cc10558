// The sentences the plugin commands show a person: looked up in the interface
// language's table under their English wording, then filled in. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::PluginSentence {

// The translation of `english` (the English wording itself without one),
// with each "%@" (a text) and each "%lld" (a whole number, already written
// out) replaced by the next of `values`, in order; what a value holds is
// never read as a placeholder.
std::string shown(std::string_view english, const std::vector<std::string>& values = {});

}  // namespace vesk::PluginSentence
