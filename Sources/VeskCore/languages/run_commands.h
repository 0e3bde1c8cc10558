// Run commands: whether a file can be run and with which shell command. The
// built-in commands of 20 languages, the person's own commands and turned-off
// list (passed in from the settings), placeholders filled with plain words
// (the file's path pieces, or links standing for them), the program a command
// starts, and where a run opens its terminal. Stateless apart from the private
// folders it makes (compiled programs, links); any thread.
#pragma once

#include <chrono>
#include <cstddef>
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

// A link made for a run: a plain word standing in the command for a file or
// folder whose own path is not one.
struct RunAlias {
  std::string alias;   // the link's path, in linkFolder()
  std::string target;  // the file or folder it points at, absolute, as given
  bool operator==(const RunAlias&) const = default;
};

// A resolved run of one file.
struct RunPlan {
  std::string key;              // a built-in row's id, or the ".ext" key of a person's command
  std::string name;             // the row's shown name, or the ".ext" key
  std::string commandTemplate;  // as configured, before expansion
  std::string command;          // the template with its placeholders filled
  std::string directory;        // the folder holding the file, where the command runs
  std::optional<std::string> tool;  // the program the command starts, when it can be named
  // The links the command names, made before the plan is answered; the
  // terminal shows `note` as its first line, saying which file each stands for.
  std::vector<RunAlias> aliases = {};
  std::string note = {};
  // Set when the links could not be made: why, as a sentence to show.
  // `command` is empty then and nothing may be run.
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
// is one; nothing when the path has no extension or holds a zero byte, no
// command is found, `off` names the key (or, as ".ext", the extension), or
// the template is blank. A template that uses $out makes outputFolder()
// first; nothing when it cannot.
// The links the command needs are made in linkFolder() (and links no run
// used for a day, or whose file is gone, are cleared there); when they can't
// be, the plan's `refused` says why and its command is empty. The command is
// typed into a shell started in `directory`; a terminal already open
// elsewhere is moved there by typing the fill of "cd $dir".
std::optional<RunPlan> plan(std::string_view path, const Commands& commands, const std::vector<std::string>& off);

// The longest value that fills as it is; a longer one fills as a link (so a
// line stays well inside what a terminal takes as one line).
inline constexpr std::size_t kLongestPlainWord = 255;

// Whether text is a plain word: ASCII letters, digits and . _ + - / only;
// beginning with a letter, a digit, "_" or "/", or with "./" before the
// rest; no empty, "." or ".." component (but "/" alone); not digits alone
// (before < or > those name a descriptor); at most kLongestPlainWord bytes.
// sh, bash, zsh, fish, tcsh and csh read it alike in any locale, and no
// program reads it as an option, a pipe or two words.
bool isPlainWord(std::string_view text);

// The folders a fill refers to: where compiled programs go, and where links go.
struct RunFolders {
  std::string output;
  std::string links;
};

// A template with its placeholders filled, and the links its command names
// (each once, in order of first use).
struct RunFill {
  std::string command;
  std::vector<RunAlias> aliases;
  bool operator==(const RunFill&) const = default;
};

// The template with each placeholder ($file, ${file}, "$file" with its quotes,
// and the same for name, dir, path and out) replaced by a plain word, with
// no quoting. $file is the file's name, $dir its folder, $path the path as
// given, $out outputPath(folders.output, path); each as it is when it is a
// plain word (a relative one beginning with another sign, or of digits alone,
// gets "./" before it), else the path of a link in folders.links that points
// at the file or folder: $file a link to the file (a plain stem and the
// file's extension when that is plain and at most 16 bytes), $dir a link to
// the folder, $path the folder's link and the name when the name is plain,
// else the file's link.
// $name is the name without its extension, or the stem of the file's link
// when that isn't plain. $dir/$file together is $path, and "./" before a
// link's whole path is dropped ("./$file" is the file). A value never
// lengthens a shell variable's name written just before it ($B$name gives
// $B""main). Pure; nothing is made.
RunFill expand(std::string_view commandTemplate, std::string_view path, const RunFolders& folders);

// The first line the Run terminal shows for a command's links ("In this
// command, a_b_1f2e3d4c.py is /w/a b.py."), its names' hidden characters
// written as marks; empty without links.
std::string aliasNote(const std::vector<RunAlias>& aliases);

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

// The user's own folder for links: "vesk-links" in XDG_RUNTIME_DIR when that
// is an absolute folder of this user's alone, else "vesk-links-<uid>" in
// TMPDIR, else in /tmp; the first whose path is a plain word of at most 128
// bytes (room for a link's name) and that is (or is made, mode 0700) a real
// folder of this user that no one else may enter.
tl::expected<std::string, SystemError> linkFolder();

// How long a link no run used stays in linkFolder().
inline constexpr std::chrono::hours kLinkLife{24};

// Makes each link in its folder (replacing one that points elsewhere, and
// touching one already right), then clears from that folder the links not
// among `aliases` that are older than kLinkLife or whose file is gone.
// Takes the folder's lock for both, so a sweep never removes a link another
// run has just made. The failed call when a link can't be made.
tl::expected<void, SystemError> makeLinks(const std::string& folder, const std::vector<RunAlias>& aliases);

// Where the program compiled from the source at path goes: in folder, named
// after the source's name when that is plain (else its plain letters), cut
// to 64 bytes, and a digest of its whole path, so that two main.c in
// different folders never meet.
std::string outputPath(std::string_view folder, std::string_view path);

}  // namespace RunCommands

}  // namespace vesk
