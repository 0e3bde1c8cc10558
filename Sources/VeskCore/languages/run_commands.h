// Run commands: whether a file can be run and with which shell command. The
// built-in commands of 20 languages, the person's own commands and turned-off
// list (passed in from the settings), placeholders filled with the file's path
// pieces quoted for the shell quoting they stand in, the program a command
// starts, and where a run opens its terminal. Stateless apart from the private
// output folder it makes; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"

namespace vesk {

// Where a run opens its terminal: below the file, to its right, or in a tab.
enum class RunPlacement { below, right, tab };

// The placement named by its raw word ("below", "right", "tab"; exact); nothing for any other text.
std::optional<RunPlacement> runPlacement(std::string_view raw);
std::string_view rawValue(RunPlacement placement);

// One built-in row: a language, the extensions it runs and its command template.
struct RunLanguage {
  std::string id;
  std::string name;                     // shown
  std::vector<std::string> extensions;  // lower case, without dots
  std::string command;                  // template with $file, $name, $dir, $path, $out

  // Each extension with a dot before it, joined by single spaces (".js .mjs .cjs").
  std::string shownExtensions() const;
  bool operator==(const RunLanguage&) const = default;
};

// Why a template's placeholders cannot be filled safely for one file: a value
// that needs quoting stands where the template is not plain or its program
// does not take a file. description() is the sentence shown in place of
// running the command.
struct RunTemplateError {
  enum class Kind {
    notPlain,        // the template is not plain words: `sh -c`, `$(…)`, `eval`'s words, a here-document
    notAFile,        // a program not known to take it as a file, or an option not known: `trap`, `clang -wrapper`
    readAsCode,      // a program reads it as code: `python3 -c`, a pipe into `sh`
    arithmetic,      // read as arithmetic (whose subscripts run commands): `[ -eq`
    unknownProgram,  // given to a program named by an expansion (`"$BASH"`)
  };
  Kind kind = Kind::notPlain;
  std::string placeholder;  // "file", "name", "dir", "path" or "out"
  std::string construct;    // the construct as the message names it ("sh -c", "trap", "$(…)")

  std::string description() const;
  bool operator==(const RunTemplateError&) const = default;
};

// A resolved run of one file.
struct RunPlan {
  std::string key;              // a built-in row's id, or the ".ext" key of a person's command
  std::string name;             // the row's shown name, or the ".ext" key
  std::string commandTemplate;  // as configured, before expansion
  std::string command;          // the template with its placeholders filled
  std::string directory;        // the folder holding the file, where the command runs
  std::optional<std::string> tool;  // the program the command starts, when it can be named
  // Set when the template cannot be filled safely for this file: why, as a
  // sentence to show. `command` is empty then and nothing may be run.
  std::optional<std::string> refused = std::nullopt;

  bool operator==(const RunPlan&) const = default;
};

namespace RunCommands {

// The person's commands: a language id (replacing that row's command) or an
// ".ext" key (a command for that extension, ahead of the rows) to a template.
using Commands = std::map<std::string, std::string, std::less<>>;

// The 20 built-in rows, in order; an extension belongs to the first row listing it.
const std::vector<RunLanguage>& languages();
// The row whose id is exactly `id`; nothing otherwise.
std::optional<RunLanguage> language(std::string_view id);
// Words never reported as a command's program ("cd", "time", "exec", "{", ...).
const std::vector<std::string_view>& shellWords();

// "." and the path's lower-cased extension (".py"); nothing without one.
std::optional<std::string> extensionKey(std::string_view path);

// A file-kind key of the run-commands setting as ".ext": trimmed, lower-cased,
// leading dots dropped; nothing when the rest is empty or holds a character
// other than a letter, a number, "+", "-" or "_" (".PY" and "py" give ".py").
std::optional<std::string> tidyExtension(std::string_view key);

// The run of the file at path: the person's ".ext" command, else the first
// row listing the extension with the person's command for its id when there
// is one; nothing when the path has no extension, no command is found, `off`
// names the key (or, as ".ext", the extension), or the template is blank. A
// template that uses $out makes outputFolder() first; nothing when it cannot.
// A template that expand() cannot fill safely gives a plan whose `refused`
// says why and whose command is empty.
std::optional<RunPlan> plan(std::string_view path, const Commands& commands, const std::vector<std::string>& off);

// How many shells, one handing its text to the next, expand() reads to find
// the placeholders the innermost one never expands (comments, here-documents).
inline constexpr int maxNestedShells = 4;

// The template with each placeholder ($file, ${file}, "$file" and the same
// for name, dir, path and out) replaced by its value for path. A relative
// value that begins with anything but a letter, a digit, ".", "_" or "/"
// gets "./" before it ("-x", "+x", "@x" would read as options or files of
// options). A value of letters, digits and marks of any script and . _ - + /
// needs no quoting in any shell and is written as it is, wherever it stands
// (but in comments and here-documents, left as written). When a value the
// template uses, or the folder the command runs in, holds anything else, the
// template must be plain: simple commands joined by && || ; | and new lines,
// with words, quotes and redirections, each started by a program known to
// take the value as a file, with its options known, and nothing written to a
// file before a program runs code. The value is then quoted for the quoting
// it stands in. Any other template fails, naming the construct. $out is
// outputPath(outputFolder, path).
tl::expected<std::string, RunTemplateError> expand(std::string_view commandTemplate, std::string_view path,
                                                   std::string_view outputFolder);

// The program the template starts: its first word that is no assignment
// (A=1), when that is no shell word and a plain name (no path, no shell syntax).
std::optional<std::string> tool(std::string_view commandTemplate);

// The programs of every row's command (the person's where given) and every
// person's ".ext" command, without duplicates, in code-point order.
std::vector<std::string> tools(const Commands& commands);

// The user's own folder for compiled programs: "vesk-run-<uid>" in TMPDIR
// (else /tmp), made with mode 0700 and used only when it is a real folder of
// this user that no one else may enter; else "Run" in the support folder,
// made the same way. Fails when neither can be made so.
tl::expected<std::string, SystemError> outputFolder();

// Where the program compiled from the source at path goes: in folder, named
// after the source's name (cut to 64 bytes) and a digest of its whole path,
// so that two main.c in different folders never meet.
std::string outputPath(std::string_view folder, std::string_view path);

}  // namespace RunCommands

}  // namespace vesk
