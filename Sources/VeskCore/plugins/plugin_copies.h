// PluginCopies: the app's own read-only copies of plugins. Everything an
// approved plugin runs, and everything its agent part loads, runs from its
// copy, never from the plugin's folder, which is only a source scanned and
// approved again when it changes. A copy is made by the scan's pass from the
// very bytes it hashed (plugin_pass.h) and never changes afterwards: it lies
// at "plugin-copies/<plugin>/<copy hash>/<plugin>" in the support folder
// (files 0444, or 0555 when executable, folders 0555), beside a record of the
// hash of each file and link in it (".files.json") and a note of the report
// the scan made of it (".report"). It is made in a staging
// folder its maker holds locked and renamed into place whole, so a copy that
// is there is complete; a reader holds it locked shared while it reads it,
// and the store removes a copy only when it can take that lock exclusively.
// Copies that neither an approval nor the latest scan names are removed; a
// program started from a copy holds it shared for as long as it runs (its
// runner passes the held descriptor on: ProcessCommand::heldLock). The
// store is used only through a chain of folders checked as the app's own.
// Any thread; the app and command-line runs share the store.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk::PluginCopies {

// "plugin-copies" in the support folder.
std::filesystem::path folder();

// Where the copy `copy` of the plugin folder named `plugin` has the plugin's
// files, in the store.
std::filesystem::path root(const std::string& plugin, const std::string& copy);

// The same as a plain word (ShellQuote leaves it as it is), so that
// ${plugin}, $VESK_PLUGIN_DIR and ${CLAUDE_PLUGIN_ROOT}, which name it when
// the plugin runs, stay one word unquoted: root() when the store's path is
// plain, else through a link "plugin-copies" in the configuration folder to
// the store (made, or a link there replaced, when it doesn't lead there).
// root() when neither is plain or the link can't be made.
std::filesystem::path runRoot(const std::string& plugin, const std::string& copy);

// The plugin's folder in the store, made when missing: the support folder
// must be the person's and not writable by everyone, "plugin-copies" and the
// plugin's folder their own folders (not links), the person's, and writable
// by nobody else. Why not, as a sentence's end, otherwise.
tl::expected<UniqueFd, std::string> openStore(const std::string& plugin);

// The name of the record beside a copy's files.
inline constexpr const char* recordName = ".files.json";

// A copy held locked shared for reading: while it lives the copy can't be removed.
struct Held {
  UniqueFd fd;  // the copy's folder, locked shared
  std::filesystem::path root;
  explicit operator bool() const { return fd.valid(); }
};

// The copy when it is there, held; an invalid Held otherwise.
Held hold(const std::string& plugin, const std::string& copy);

// The record of a held copy: relative path -> file hash of every file and
// link in it; nothing when it can't be read.
std::optional<std::map<std::string, std::string>> record(const Held& copy);

// Keeps a short text beside a held copy (what the scan made of it: the
// report's digest), replacing any kept before; why not when it can't.
tl::expected<void, SystemError> keepNote(const Held& copy, std::string_view text);
// The text kept beside a held copy; nothing when there is none.
std::optional<std::string> note(const Held& copy);

// Removes the copies of `plugin` other than those in `keep`, and staging
// folders nobody holds; a copy someone holds is left for later. With an
// empty `keep`, the plugin's folder in the store goes too when it empties.
void prune(const std::string& plugin, const std::set<std::string>& keep);

// The plugin folder names that have a folder in the store.
std::set<std::string> plugins();

// Removes a folder of the store's own, read-only parts included, never
// following a link: relative to `parent`, the entry `name`.
void removeTree(int parent, const std::string& name);

}  // namespace vesk::PluginCopies
