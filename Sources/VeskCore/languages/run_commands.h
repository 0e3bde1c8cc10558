// Run commands: where a run opens its terminal, and the file kinds that the
// person's own run commands are keyed by. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Where a run opens its terminal: below the file, to its right, or in a tab.
enum class RunPlacement { below, right, tab };

// The placement named by its raw word ("below", "right", "tab"; exact); nothing for any other text.
std::optional<RunPlacement> runPlacement(std::string_view raw);
std::string_view rawValue(RunPlacement placement);

namespace RunCommands {

// A file-kind key of the run-commands setting as ".ext": trimmed, lower-cased,
// leading dots dropped; nothing when the rest is empty or holds a character
// other than a letter, a number, "+", "-" or "_" (".PY" and "py" give ".py").
std::optional<std::string> tidyExtension(std::string_view key);

}  // namespace RunCommands

}  // namespace vesk
