// One language server as the catalog knows it: how to start it, where a
// project's root lies for it, how to install it, and the texts the app shows
// about it. Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// A server that the app installs itself at a pinned version.
struct ManagedServer {
  // Which installer installs it.
  enum class Tool { uv, npm, go };

  Tool tool = Tool::npm;
  std::string lock;     // install set: servers with the same non-empty lock are installed together
  std::string version;  // as the installer writes it ("6.0.3", "v0.24.0")
  std::int64_t megabytes = 0;
  std::string title;                   // what is installed, as shown
  std::optional<std::string> package;  // the installer's package path, when it needs one

  // The folder of the installed executables, relative to the install folder:
  // "venv/bin", "node_modules/.bin" or "bin".
  std::string_view binaryFolder() const;
  // The title, translated when it holds a space (a phrase rather than a name).
  std::string shownTitle() const;

  bool operator==(const ManagedServer&) const = default;
};

// The tool named by its raw word ("uv", "npm", "go"; exact); nothing for any other text.
std::optional<ManagedServer::Tool> managedTool(std::string_view raw);
std::string_view rawValue(ManagedServer::Tool tool);

struct LanguageServerDefinition {
  std::string id;                                  // stable key ("typescript"; "claude-<name>" for an agent plugin's)
  std::string language;                            // what it serves, as shown ("TypeScript and JavaScript")
  std::vector<std::vector<std::string>> commands;  // alternatives, preferred first: program, then arguments
  std::vector<std::string> rootMarkers;            // names that mark a project root, in order of checking
  std::vector<std::string> localBins;              // folders under the project root that may hold the program
  std::string installHint;                         // one line on how to install it
  std::optional<ManagedServer> managed;
  std::map<std::string, std::string> extraExtensions;  // extension (lower case, no dot) to language id sent

  // The language id to send for the file: its extension's entry in
  // extraExtensions, else the language table's server id for the file, else
  // the lower-cased extension (possibly empty).
  std::string languageID(std::string_view path) const;
  // `language`, translated when it is one of phrases().
  std::string shownLanguage() const;
  // "For .ts, .tsx, .js, .jsx and more." from the curated language rows that
  // name this server; nothing when none does.
  std::optional<std::string> filesLine() const;
  // The other definitions of the catalog installed by the same install.
  std::vector<LanguageServerDefinition> sharesInstallWith() const;
  // "Installs <title>, <n> MB." and, with others in the install set,
  // " Also covers <their languages>."; nothing without a managed install.
  std::optional<std::string> addLine() const;

  // The `language` texts that are translated for display.
  static const std::set<std::string>& phrases();

  bool operator==(const LanguageServerDefinition&) const = default;
};

}  // namespace vesk
