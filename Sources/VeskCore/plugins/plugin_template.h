// PluginTemplate: the texts of plugin commands (`exec` words, `terminal`
// lines, `ask` words) are templates in which "${name}" stands for a value of
// the moment: ${file}, ${folder}, ${line}, ${selection}, ${plugin} and
// ${args.<name>}. Filling one passes each value through a quoting function;
// for a line typed into a terminal that is the quoting of the terminal's
// shell, so each value stays one word and can't end its quotes. Pure
// functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/plugins/plugin_context.h"

namespace vesk::PluginTemplate {

// A value as plain text: true/false, whole numbers in decimal (a whole double
// too), other numbers in their shortest form, a string as itself, null as "",
// a list or an object as compact JSON with sorted keys and "/" not escaped.
std::string text(const JSONValue& value);

// The value of one placeholder name (matched exactly): "file", "folder",
// "plugin", "selection", "line" (in decimal) and "args." followed by an
// argument's name (everything after the first five characters, dots and all)
// written by text(). Nothing for an absent field, a missing argument and
// every other name.
std::optional<std::string> value(std::string_view name, const PluginContext& context);

using Quoting = std::function<std::string(std::string_view)>;

// The template with each "${...}" up to the first "}" after it replaced by
// quoting(value), the empty text standing for nothing; the quoting is called
// for every placeholder, known or not. A "${" without a "}" after it is kept
// with the rest of the template unchanged. Filled values are never scanned
// again; there is no nesting and no escape.
std::string fill(std::string_view templateText, const PluginContext& context, const Quoting& quoting);

// The text without control characters: U+0000-U+0008, U+000B-U+001F, U+007F
// and U+0080-U+009F are dropped; tab and line feed stay. Invalid UTF-8 is
// first repaired to U+FFFD.
std::string plain(std::string_view text);

// Whether any "${" stands inside a quoted stretch of the template as a POSIX
// shell (with bash's $'...'), a C shell or fish reads it: outside quotes a
// backslash takes the next character as it is and a ' or " opens a stretch;
// inside double quotes and $'...' a backslash escapes, inside single quotes
// only fish lets it escape a ' or a backslash. Quoted for any of them is quoted.
bool hasQuotedValue(std::string_view templateText);

// The shells whose quoting differs: POSIX shells (sh, bash, zsh, dash, ksh),
// fish, and the C shells (csh, tcsh).
enum class Shell { posix, fish, csh };

// The kind of shell by the last component of its path: "fish" is fish, "csh"
// and "tcsh" are C shells, anything else is taken as a POSIX shell.
Shell shellFor(std::string_view shellPath);

// A value as one word of a line typed into a terminal running that shell:
// every control character (tab and line feed too) removed, then quoted, so
// that the shell reads back exactly the remaining text as one word, whatever
// it holds. Words of ASCII letters, digits and _-./:=+,@ with no "=" before
// their first "/" stay unquoted (NAME=value first on a line sets a variable).
std::string shellWord(std::string_view value, Shell shell);

// A `terminal` template filled for that shell, each value a shellWord.
std::string terminalLine(std::string_view templateText, const PluginContext& context, Shell shell);

// An `exec` list filled word by word, each value made plain(): every filled
// placeholder stays inside the one argument it was written in.
std::vector<std::string> arguments(const std::vector<std::string>& exec, const PluginContext& context);

}  // namespace vesk::PluginTemplate
