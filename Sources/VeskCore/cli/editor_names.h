// The two names the vesk program also answers to, so that tools which start
// an editor by name open files in the app. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::EditorNames {

inline constexpr std::string_view edit = "vesk-edit";  // open each file, wait until its tab closes
inline constexpr std::string_view open = "vesk-open";  // open one path with a line and column, in front

// The `vesk` command lines for words given under an alias name (each a list
// of words); nothing when invokedAs is no alias name.
std::optional<std::vector<std::vector<std::string>>> commands(std::string_view invokedAs,
                                                              const std::vector<std::string>& arguments);

}  // namespace vesk::EditorNames
