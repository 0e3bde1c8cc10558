// The words of a run command as the run-command scanner reads them: where a
// placeholder stands, where a command's name is, which programs are shells.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeskCore/languages/run_commands.h"

namespace vesk::RunCommands::detail {

// One word of a simple command as the shell reads it.
struct CommandWord {
  std::string text;      // quotes and backslashes taken away; substitutions and placeholders as "x"
  std::string raw;       // as written
  bool dynamic = false;  // holds an expansion or substitution of the shell's own (unknown here)
  bool value = false;    // holds a placeholder
};

// Whether a word following `before` stands where the shell looks for the
// command's name (after assignments, reserved words, `builtin` and `command`).
bool atCommandName(const std::vector<CommandWord>& before);

// "NAME=" or "NAME+=" at the start of an assignment word: the name; nothing otherwise.
std::optional<std::string_view> assignedName(std::string_view word);

// The shells whose -c command is read by the POSIX rules, and others whose
// quoting differs (a name quoted for a POSIX shell is not safe in them).
bool isPosixShell(std::string_view name);
bool isOtherShell(std::string_view name);
// The person's login shell ($SHELL, ${SHELL}), which may read quotes by any rules.
bool isShellVariable(std::string_view word);
// The last component of a program's path.
std::string_view programName(std::string_view word);

// The five placeholder keys.
inline constexpr std::string_view kKeys[] = {"file", "name", "dir", "path", "out"};

// The key at `at`, when one of the five starts there.
std::string_view keyAt(std::string_view text, std::size_t at);

// A placeholder found at a "$" or, for the quoted form, at a '"'.
struct Placeholder {
  std::string_view key;
  std::size_t length = 0;  // bytes of the template it takes
};

// "$key" or "${key}" (with its quotes) at a '"': each brace may be missing.
std::optional<Placeholder> quotedAt(std::string_view text, std::size_t at);
// "${key}" or "$key" ending where no letter, digit, mark or "_" follows, at a "$".
std::optional<Placeholder> bareAt(std::string_view text, std::size_t at);

}  // namespace vesk::RunCommands::detail
