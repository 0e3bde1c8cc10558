// What the programs of a run command do with their words: which pass them on
// as plain arguments (the default for a program not known here), which hand
// them to a shell or read them as code, which start another program with the
// rest (env, nice, sudo, ...), and which read code from their input. The
// run-command scanner asks this of every simple command a value stands in.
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

// Why no value that needs quoting may stand somewhere.
struct Refusal {
  RunTemplateError::Kind kind = RunTemplateError::Kind::throughShell;
  std::string construct;
  bool operator==(const Refusal&) const = default;
};

// One word of a simple command as the shell reads it.
struct CommandWord {
  std::string text;      // quotes and backslashes taken away; substitutions and placeholders as "x"
  std::string raw;       // as written
  bool dynamic = false;  // holds an expansion or substitution of the shell's own (unknown here)
  bool value = false;    // holds a placeholder's value (or a variable that carries one)
};

// What a simple command does with its words.
struct CommandVerdict {
  std::vector<std::optional<Refusal>> words;  // per word: why no value may stand in it
  std::optional<Refusal> input;               // its standard input is read as code (pipes, here-strings)
  // Shell variables set from a word: (name, word index). Assignments and the
  // names of for loops; the scanner follows what they carry.
  std::vector<std::pair<std::string, std::size_t>> sets;
  // Words from here on become the positional parameters ($1, $@) of the
  // shell reading this command (set --).
  std::optional<std::size_t> positionalsFrom;
  // Words after the command text of `sh -c` become the inner shell's $0, $1, ...
  std::optional<std::size_t> scriptArgumentsFrom;
  bool declaresIntegers = false;  // declare -i and the like: later assignments are arithmetic
};

// The verdict on a finished simple command. scriptWord: the word the scanner
// took for the command text of a shell (sh -c), when there is one.
CommandVerdict judge(const std::vector<CommandWord>& words, std::optional<std::size_t> scriptWord);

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
