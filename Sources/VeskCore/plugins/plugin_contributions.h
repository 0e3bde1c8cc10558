// What an installed plugin contributes to the rest of the app: languages for
// the language table, language servers for the server catalog, and TextMate
// grammars for the editor, kept in a process-wide registry by scope. The
// caller decides which plugins contribute and hands the lists on
// (LanguageCatalog::setPluginLanguages, LanguageServerCatalog::setPluginServers,
// PluginGrammars::set). Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/languages/language_definition.h"
#include "VeskCore/languages/language_server_definition.h"
#include "VeskCore/plugins/plugin_library.h"

namespace vesk {

namespace PluginGrammars {

// One registered grammar.
struct Entry {
  std::string scope;                  // as the manifest writes it ("source.foo")
  std::filesystem::path file;         // links resolved, standardised; inside the plugin's copy
  std::vector<std::string> injectTo;  // scopes it injects into; empty when none
  bool operator==(const Entry&) const = default;
};

// The largest grammar file read.
inline constexpr std::size_t maxFileSize = 32u << 20;

// Replaces the registry: one entry per scope, a later entry for a scope
// replacing an earlier one.
void set(const std::vector<Entry>& entries);

// The registered entries, in no particular order.
std::vector<Entry> all();

// The registered grammar of the scope as JSON text: a UTF-8 file whose first
// non-blank character is "{" as it is; any other file converted from its
// property list to compact JSON. Nothing for an unknown scope or a file that
// can't be read (a regular file of at most maxFileSize) or parsed.
std::optional<std::string> json(std::string_view scope);

// A grammar file's top-level dictionary: the bytes read as JSON when that
// gives an object, else as an XML or binary property list when that gives a
// dictionary; nothing otherwise.
std::optional<JSONValue::Object> parse(std::string_view bytes);

}  // namespace PluginGrammars

namespace PluginLibrary {

// The plugin's languages for the language table, in manifest order. A
// language without a name takes its id, or "" when the table already has the
// id (the table keeps its own name then); extensions, file names and aliases
// are lower-cased, interpreters kept as written.
std::vector<LanguageDefinition> languages(const InstalledPlugin& plugin);

// One server per manifest language that has one, in manifest order, with the
// id serverID(plugin, language). A program written "${plugin}/x", or as a
// relative path holding "/", is made a path in the plugin's copy (runsFrom);
// a bare name, an absolute path and a "~" path stay as written. None for a
// plugin that isn't on (it has nothing to run from).
std::vector<LanguageServerDefinition> servers(const InstalledPlugin& plugin);

// plugin + "." + language.
std::string serverID(std::string_view plugin, std::string_view language);

// The plugin's grammars whose path stays inside its copy (runsFrom) once
// links are followed (an empty, absolute or "~" path, ".." climbing out and
// links leading out are dropped), in manifest order; none for a plugin that
// isn't on. Reads nothing.
std::vector<PluginGrammars::Entry> grammars(const InstalledPlugin& plugin);

}  // namespace PluginLibrary
}  // namespace vesk
