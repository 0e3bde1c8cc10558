/*
 * Turns the languages and grammars of an installed plugin's manifest into the definitions used
 * elsewhere, and keeps a process-wide table of grammars by scope behind one lock. Languages are
 * made from the manifest alone, while servers and grammars also need the plugin's runsFrom and
 * come out empty without it. A language and its server are tied together only by the id that
 * serverID makes for both. The grammar table holds paths, not contents: set() replaces it whole,
 * and json() reads the file anew at each call.
 */
#include "VeskCore/plugins/plugin_contributions.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <map>
#include <mutex>

#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/languages/language_catalog.h"
#include "VeskCore/plugins/plugin_file_read.h"
#include "VeskCore/plugins/plugin_validator.h"
#include "VeskCore/settings/property_list.h"

namespace vesk {

namespace PluginGrammars {

namespace {

std::mutex lock;
std::map<std::string, Entry, std::less<>> entries;  // guarded by lock

// Whether the text's first character that is not white space is "{".
bool opensObject(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t at = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (at < length) {
    UChar32 c = 0;
    // U8_NEXT moves `at` past the character itself, so the loop needs no step of its own, and
    // gives a negative value for ill-formed bytes. A byte order mark is not white space, so a text
    // that starts with one gives false and json() goes on to parse().
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return false;
    if (!u_isUWhiteSpace(c)) return c == '{';
  }
  return false;
}

}  // namespace

// The new table is built before the lock is taken, and the old one, swapped into `made`, is freed
// after `held` lets go, so readers wait only for the swap. When two entries share a scope, the
// later one in the list wins.
void set(const std::vector<Entry>& list) {
  std::map<std::string, Entry, std::less<>> made;
  for (const Entry& entry : list) made.insert_or_assign(entry.scope, entry);
  std::lock_guard held(lock);
  entries.swap(made);
}

std::vector<Entry> all() {
  std::lock_guard held(lock);
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (const auto& [scope, entry] : entries) out.push_back(entry);
  return out;
}

// The path is copied out under the lock and the file read after it is released, so a slow disk
// doesn't hold up set() or all(). UTF-8 text that opens an object is returned byte for byte;
// anything else must get through parse() and is encoded again as JSON.
std::optional<std::string> json(std::string_view scope) {
  std::filesystem::path file;
  {
    std::lock_guard held(lock);
    const auto found = entries.find(scope);
    if (found == entries.end()) return std::nullopt;
    file = found->second.file;
  }
  auto bytes = PluginFileRead::bytes(file, maxFileSize);
  if (!bytes) return std::nullopt;
  if (utf8::isValid(*bytes) && opensObject(*bytes)) return bytes;
  auto dictionary = parse(*bytes);
  if (!dictionary) return std::nullopt;
  auto text = JSONValue(std::move(*dictionary)).encode();
  if (!text) return std::nullopt;
  return std::move(*text);
}

// JSON is tried first, then a property list; either counts only when its top value is an object,
// so an array at the top gives nothing.
std::optional<JSONValue::Object> parse(std::string_view bytes) {
  if (auto value = JSONValue::decode(bytes); value && value->kind() == JSONValue::Kind::object) {
    return *value->mutableObject();
  }
  if (auto value = PropertyList::read(bytes); value && value->kind() == JSONValue::Kind::object) {
    return *value->mutableObject();
  }
  return std::nullopt;
}

}  // namespace PluginGrammars

namespace PluginLibrary {

namespace {

constexpr std::string_view kPluginPrefix = "${plugin}/";

// Items that differ only in case become one: "H" and "h" give just "h".
std::set<std::string> lowered(const std::optional<std::vector<std::string>>& list) {
  std::set<std::string> out;
  if (list) {
    for (const std::string& item : *list) out.insert(unicode::lowercased(item));
  }
  return out;
}

std::set<std::string> asWritten(const std::optional<std::vector<std::string>>& list) {
  return list ? std::set<std::string>(list->begin(), list->end()) : std::set<std::string>();
}

// A block that isn't exactly an opening and a closing mark is dropped, while a line mark beside it
// is still kept; with neither left there is no syntax at all.
std::optional<CommentSyntax> commentSyntax(const std::optional<PluginManifest::Language::Comment>& comment) {
  if (!comment) return std::nullopt;
  std::optional<CommentSyntax::Block> block;
  if (comment->block && comment->block->size() == 2)
    block = CommentSyntax::Block{(*comment->block)[0], (*comment->block)[1]};
  if (!comment->line && !block) return std::nullopt;
  return CommentSyntax{comment->line, block};
}

// The plugin folder's path followed by a relative path, not standardised.
std::string inFolder(const std::filesystem::path& folder, std::string_view relative) {
  std::string out = folder.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (relative.starts_with('/')) relative.remove_prefix(1);
  return out + "/" + std::string(relative);
}

// Only the program, the first word, is resolved. With the folder "/p/demo", both
// "${plugin}/bin/serve" and "bin/serve" become "/p/demo/bin/serve", while "serve",
// "/usr/bin/serve" and "~/serve" stay as written. The prefix has to be tested first: it contains a
// slash, so the second case would otherwise keep "${plugin}" as a folder name in the path.
std::vector<std::string> resolvedCommand(std::vector<std::string> line, const std::filesystem::path& folder) {
  if (line.empty()) return line;
  std::string& program = line.front();
  if (program.starts_with(kPluginPrefix)) {
    program = inFolder(folder, std::string_view(program).substr(kPluginPrefix.size()));
  } else if (program.find('/') != std::string::npos && !program.starts_with('/') && !program.starts_with('~')) {
    program = inFolder(folder, program);
  }
  return line;
}

}  // namespace

std::string serverID(std::string_view plugin, std::string_view language) {
  return std::string(plugin) + "." + std::string(language);
}

std::vector<LanguageDefinition> languages(const InstalledPlugin& plugin) {
  std::vector<LanguageDefinition> out;
  if (!plugin.manifest || !plugin.manifest->languages) return out;
  for (const auto& language : *plugin.manifest->languages) {
    LanguageDefinition definition;
    definition.id = language.id;
    if (language.name && !language.name->empty()) {
      definition.name = *language.name;
    } else {
      // A known language keeps its own name when the table merges this one in.
      definition.name = LanguageCatalog::language(language.id) ? std::string() : language.id;
    }
    definition.grammar = language.grammar;
    definition.extensions = lowered(language.extensions);
    definition.fileNames = lowered(language.fileNames);
    definition.interpreters = asWritten(language.interpreters);
    definition.aliases = lowered(language.aliases);
    definition.comment = commentSyntax(language.comment);
    if (language.server) {
      // Set even when runsFrom is empty, when servers() makes no definition with this id.
      definition.server = serverID(plugin.manifest->name, language.id);
      definition.lspID = language.server->languageID;
    }
    definition.colonOpensBlock = language.colonOpensBlock.value_or(false);
    definition.symbols = LanguageDefinition::SymbolStyle::code;
    definition.icon = LanguageDefinition::IconStyle::code;
    definition.isProse = language.isProse.value_or(false);
    definition.isCertainlyText = true;
    out.push_back(std::move(definition));
  }
  return out;
}

std::vector<LanguageServerDefinition> servers(const InstalledPlugin& plugin) {
  std::vector<LanguageServerDefinition> out;
  // Only what is on runs, and from its copy.
  if (!plugin.manifest || !plugin.manifest->languages || plugin.runsFrom.empty()) return out;
  for (const auto& language : *plugin.manifest->languages) {
    if (!language.server) continue;
    const auto& server = *language.server;
    LanguageServerDefinition definition;
    definition.id = serverID(plugin.manifest->name, language.id);
    definition.language = language.name ? *language.name : language.id;
    for (const auto& line : server.commands) definition.commands.push_back(resolvedCommand(line, plugin.runsFrom));
    definition.rootMarkers = server.rootMarkers.value_or(std::vector<std::string>{});
    definition.localBins = server.localBins.value_or(std::vector<std::string>{});
    definition.installHint = server.installHint ? *server.installHint : "See the " + plugin.title() + " plugin";
    out.push_back(std::move(definition));
  }
  return out;
}

std::vector<PluginGrammars::Entry> grammars(const InstalledPlugin& plugin) {
  std::vector<PluginGrammars::Entry> out;
  if (!plugin.manifest || !plugin.manifest->grammars || plugin.runsFrom.empty()) return out;
  for (const auto& grammar : *plugin.manifest->grammars) {
    // A grammar whose path doesn't resolve in runsFrom is left out, and the others are still
    // listed.
    auto file = PluginValidator::resolve(grammar.path, plugin.runsFrom);
    if (!file) continue;
    out.push_back({grammar.scope, std::move(*file), grammar.injectTo.value_or(std::vector<std::string>{})});
  }
  return out;
}

}  // namespace PluginLibrary
}  // namespace vesk
