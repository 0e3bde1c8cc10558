// Starts guessed from a project's files (a dev server, a script, a Procfile
// process), the suggestions for a workspace's folders, the web port a
// start printed or listens on, and a start's short title. Files are read
// through the caller's function, so any source of file texts serves.
// Stateless functions; any thread, several at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/workspace/start_entry.h"

namespace vesk {

// A start guessed for a folder: what to call it, the shell command, and the
// file (relative to the folder) it came from.
struct StartGuess {
  std::string name{};
  std::string command{};
  std::string folder{};
  std::string source{};
  std::optional<std::string> detail{};  // a package script's own text

  // The folder, U+0001 and the command.
  std::string id() const;
  // A new saved start ("s" id) with the guess's name, command and folder.
  StartEntry entry() const;

  bool operator==(const StartGuess&) const = default;
};

namespace StartFolders {

// An absolute file path to its text, or nothing when it cannot be had.
using Reader = std::function<std::optional<std::string>(const std::string& path)>;
// A folder to the absolute paths of its subfolders.
using SubfolderLister = std::function<std::vector<std::string>(const std::string& folder)>;
// A package script's name to the command that runs it.
using PackageRunner = std::function<std::string(std::string_view script)>;

// A local file read for guessing is smaller than this.
inline constexpr std::int64_t kLargestFile = 512000;

// The guesses for one folder from its launch configurations, start scripts
// (with `scriptsToo`), package scripts, Procfile, manage.py, Makefile,
// Spring Boot build, Cargo, Go and Compose files, in that order, each
// command once. Never fails.
std::vector<StartGuess> guesses(const std::string& folder, const Reader& read, bool scriptsToo);

// A local file's text: a regular file below kLargestFile bytes of UTF-8;
// nothing otherwise.
std::optional<std::string> readFile(const std::string& path);

// The command of one launch configuration: runtime executable or "node"
// and the program, their arguments, an environment and a folder, each word
// shell-quoted; nothing when the configuration names neither.
std::optional<std::string> launchCommand(const JSONValue& configuration);

// The folder's start scripts as (name, relative path): bin/dev, bin/start,
// script/server, start.sh, dev.sh when present, then start*.sh in scripts/,
// script/ and bin/ (listed from the local disk).
std::vector<std::pair<std::string, std::string>> startScripts(const std::string& folder, const Reader& read);

// The runner of package scripts for the folder, by its lock file: pnpm,
// yarn, bun, else npm.
PackageRunner packageRunner(const std::string& folder, const Reader& read);

// The text as a JSON object; nothing when it is not JSON or not an object.
std::optional<JSONValue> json(std::string_view text);

// The guesses of the folders (with their start scripts) and the first guess
// of each of their subfolders (in natural order, without scripts), each
// folder-and-command pair once.
std::vector<StartGuess> suggestions(const std::vector<std::string>& folders, const Reader& read,
                                    const SubfolderLister& subfolders);

// Up to 60 subfolders worth guessing in (no hidden ones, no build, vendor or
// dependency folders), links followed; empty when the folder cannot be listed.
std::vector<std::string> listSubfolders(const std::string& folder);

// The ports of local web addresses in terminal output, in order, repeats
// included: localhost, 127.0.0.1, 0.0.0.0, [::], [::1] or *.localhost, with
// a port of 2 to 5 digits from 1 to 65535 not followed by another digit.
std::vector<std::int64_t> printedPorts(std::string_view text);
// The last of printedPorts; nothing when there is none.
std::optional<std::int64_t> printedPort(std::string_view text);

// The page's port: without listening ports, the last printed one; else the
// smallest printed port that is listening, else the smallest listening port.
std::optional<std::int64_t> pagePort(const std::vector<std::int64_t>& listening,
                                     const std::vector<std::int64_t>& printed);
std::optional<std::int64_t> pagePort(const std::vector<std::int64_t>& listening, std::optional<std::int64_t> printed);

// A start's short title: the first three words of its command after any
// "cd ... &&", without assignments.
std::string title(std::string_view command);

}  // namespace StartFolders
}  // namespace vesk
