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

// A link made for a run: a plain word standing in the command for a folder
// (or, when the file's own name isn't plain, for the file) whose path is not one.
struct RunAlias {
  // The link's path: in linkFolder() for a folder, in a folder of its own
  // there for a file ("<folder>/<name>_<code>/<name>.py").
  std::string alias;
  std::string target;  // the file or folder it points at, absolute, as given
  bool operator==(const RunAlias&) const = default;
};

// A resolved run of one file.
struct RunPlan {
  std::string key;              // a built-in row's id, or the ".ext" key of a person's command
  std::string name;             // the row's shown name, or the ".ext" key
  std::string commandTemplate;  // as configured, before expansion
  std::string command;          // the template with its placeholders filled
  // Where the command runs: the folder holding the file when that folder's
  // path is plain (even when the file's own name isn't), else the link (or
  // the file's own link folder) that stands for it; the terminal starts
  // there with PWD set to it, so that $PWD, $OLDPWD and pwd hold no byte of
  // a name.
  std::string directory;
  std::optional<std::string> tool;  // the program the command starts, when it can be named
  // The links the command names, made before the plan is answered; the
  // terminal shows `note` as its first line, saying which file each stands for.
  std::vector<RunAlias> aliases = {};
  std::string note = {};
  // Set when the links or the folder for compiled programs could not be
  // made: why, as a sentence to show. `command` is empty then and nothing
  // may be run.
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
// first; the plan is refused when it cannot.
// The links the command needs are made in linkFolder() (and, every
// kSweepEvery, links whose file or folder is gone and that no run used for a
// day are cleared there); when they can't be, the plan's `refused` says why
// and its command is empty: for a link to the folder for compiled programs,
// "Vesk keeps compiled programs in <folder>, whose path can't go into a
// command as it is, and it couldn't make the link that stands for that
// folder in <link folder> (<why>). A runtime folder of your own
// (XDG_RUNTIME_DIR), or XDG_CACHE_HOME set to a folder of yours whose path
// holds only ASCII letters, digits and . _ + - /, would let the command name
// it."; else "This file's path can't go into a command as it is, and Vesk
// couldn't make the link that stands for it in <link folder> (<why>). A file
// whose path holds only ASCII letters, digits and . _ + - / needs no link." The
// command is typed into a shell started in `directory`; a terminal already
// open elsewhere is moved there by typing the fill of "cd $dir".
std::optional<RunPlan> plan(std::string_view path, const Commands& commands, const std::vector<std::string>& off);

// The line a Run terminal types first, as its shell starts, so that `pwd` in
// a command gives the folder the command runs in (a link standing for a
// folder whose name isn't plain, never that name): for csh and tcsh, whose
// `pwd` is the system's program printing the physical folder, an alias to
// their own $cwd; empty for the other shells, whose `pwd` already does.
// `shell` is the shell's path or name.
std::string terminalStartLine(std::string_view shell);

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

// A template with its placeholders filled, the folder its command runs in,
// and the links it names (each once, in order of first use).
struct RunFill {
  std::string command;
  std::string directory;
  std::vector<RunAlias> aliases;
  bool operator==(const RunFill&) const = default;
};

// The template with each placeholder ($file, ${file}, "$file" with its quotes,
// and the same for name, dir, path and out) replaced by a plain word, with
// no quoting, and every placeholder naming the same file: $dir/$file,
// $dir/$name followed by the extension, $path and $file all reach it, and
// $name (with the extension) reaches it from `directory`.
// - A path that is a plain word fills as it is: $file the name, $name the
//   name without its extension, $dir the folder, $path the path (a relative
//   one beginning with another sign, or of digits alone, gets "./").
// - Else, when the file's own name is plain, a link in folders.links stands
//   for the deepest folder above it whose own name isn't plain (its plain
//   subfolders follow it): $dir is that link and those subfolders, $file and
//   $path are $dir and the name, and the command runs in $dir, so the
//   program finds its neighbours and its parents where they are.
// - Else the file alone is linked, in a folder of its own in folders.links
//   ("<plain letters>_<code>"), by its plain letters and its extension when
//   that is plain and at most 16 bytes: $file and $path are the link. When
//   the file's folder has a plain path, $dir is that folder and the command
//   runs there, beside the file's neighbours, and $name is the link's path
//   without the extension; else $dir is the link's own folder, where the
//   command runs, and $name the link's name without the extension.
// $out is outputPath(folders.output, path), through a link to the output
// folder when that isn't plain. "./" before a link's whole path is dropped
// ("./$file" is the file), and a value never lengthens a shell variable's
// name written just before it ($B$name gives $B""main). Pure; nothing is
// made. Nothing when the path or a folder holds a zero byte.
std::optional<RunFill> expand(std::string_view commandTemplate, std::string_view path, const RunFolders& folders);

// The first line the Run terminal shows for a command's links ("In this
// command, a_b_1f2e3d4c is "/w/a b"."): each link's name, and its target in
// double quotes with every double quote, hidden character and byte that isn't
// UTF-8 inside written as a mark; empty without links.
std::string aliasNote(const std::vector<RunAlias>& aliases);

// The program the template starts: its first word that is no assignment
// (A=1), when that is no shell word and a plain name (no path, no shell syntax).
std::optional<std::string> tool(std::string_view commandTemplate);

// The programs of every row's command (the person's where given) and every
// person's ".ext" command, without duplicates, in code-point order.
std::vector<std::string> tools(const Commands& commands);

// Why no folder of the user's own for links or programs could be had: the
// folder tried last, and what was wrong with it.
struct RunFolderError {
  std::string folder;
  std::string reason;  // "others can write to /tmp", or a failed call
  // "<folder> (<reason>)".
  std::string description() const;
  bool operator==(const RunFolderError&) const = default;
};

// Where runs keep what they make, only ever in folders that this user alone
// (or the system) can write at every level a program may climb from them,
// and never in a shared temporary folder; paths are absolute. The runtime
// folder is XDG_RUNTIME_DIR when that is an absolute folder of this user's
// alone, mode 0700.

// The user's own folder for compiled programs: "vesk-run" in the runtime
// folder, else "Run" in the support folder; made with mode 0700 when missing
// (a folder of the user's that others may enter is closed). Each candidate
// is judged at every level already there, as written and as resolved, before
// anything is made in it. The last candidate and its fault when none will do.
tl::expected<std::string, RunFolderError> outputFolder();

// The user's own folder for links, whose path is typed in commands: the
// first of "vesk-links" in the runtime folder, "Links" in the support folder
// and "vesk-links" in XDG_CACHE_HOME (else ~/.cache) whose path is a plain
// word of at most 128 bytes (room for a link's name), made as outputFolder's.
tl::expected<std::string, RunFolderError> linkFolder();

// How long a link whose file or folder is gone stays after a run last used it.
inline constexpr std::chrono::hours kLinkLife{24};
// How often the link folder is swept of such links.
inline constexpr std::chrono::hours kSweepEvery{1};

// Makes each link in its place in `folder` (making a file's own folder,
// replacing a link that points elsewhere, and touching one already right;
// a file that a tool left in a link's place, editing in place through it,
// is kept, and the call fails with EEXIST), reading no other entry there;
// then, when the folder's last sweep (the time of its link ".swept") is
// kSweepEvery ago or more, clears from that folder the links not among
// `aliases` whose file or folder is gone and that no run used for kLinkLife
// (a time ahead of the clock counts as now), and the file folders left empty. A link whose target is
// there stays, so a command can run as long as its file can. Takes the
// folder's lock for both, so a sweep never removes a link another run has
// just made. The failed call when a link can't be made, or EINVAL when an
// alias isn't a plain place in `folder` or a path holds a zero byte.
tl::expected<void, SystemError> makeLinks(const std::string& folder, const std::vector<RunAlias>& aliases);

// Where the program compiled from the source at path goes: in folder, named
// after the source's name when that is plain (else its plain letters), cut
// to 64 bytes, and a digest of its whole path, so that two main.c in
// different folders never meet. Nothing when either holds a zero byte.
std::optional<std::string> outputPath(std::string_view folder, std::string_view path);

}  // namespace RunCommands

}  // namespace vesk
