/*
 * Turns the language servers that installed Claude Code plugins declare into server definitions.
 * The path runs from installed_plugins.json, whose keys name a plugin and its marketplace, to that
 * marketplace's marketplace.json, and from the entry with the plugin's name to parse(), which
 * builds the definitions. An unusable installed list gives an empty result, while an unusable
 * marketplace file skips just the plugin that needs it. The set of known commands is gathered
 * once, before the loop, and parse() filters against it.
 */
#include "VeskCore/languages/claude_language_plugins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "VeskCore/core/unicode.h"

namespace vesk::ClaudeLanguagePlugins {

namespace {

// The whole file when it is a regular file of at most maximumFileBytes.
std::optional<std::string> readBounded(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer; the S_ISREG
  // test below then turns such a file away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= maximumFileBytes) {
    std::string read(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t have = 0;
    bool failed = false;
    // pread may give fewer bytes than asked for, so each turn goes on at have. An interrupted call
    // is repeated, and a return of 0 means the file has become shorter since fstat: the bytes read
    // so far are kept.
    while (have < read.size()) {
      ssize_t got = ::pread(fd, read.data() + have, read.size() - have, static_cast<off_t>(have));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = true;
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    read.resize(have);
    if (!failed) bytes = std::move(read);
  }
  ::close(fd);
  return bytes;
}

// The top-level object of a JSON file; nothing when it cannot be read or is no object.
std::optional<JSONValue> readObject(const std::string& path) {
  auto bytes = readBounded(path);
  if (!bytes) return std::nullopt;
  auto value = JSONValue::decode(*bytes);
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  return std::move(*value);
}

// "name@market" as its two non-empty pieces; the market keeps any further "@".
std::optional<std::pair<std::string, std::string>> pieces(std::string_view key) {
  // Leading "@" signs are passed over, so "@a@b@c" gives "a" and "b@c", while "a@" gives nothing
  // because no market follows.
  std::size_t start = key.find_first_not_of('@');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t at = key.find('@', start);
  if (at == std::string_view::npos || at + 1 >= key.size()) return std::nullopt;
  return std::pair{std::string(key.substr(start, at - start)), std::string(key.substr(at + 1))};
}

// A name that stays one folder when joined to a path.
bool isPlainComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Dots inside the text stay: ".d.ts" gives "d.ts". Text made of dots alone gives an empty view.
std::string_view trimmedOfDots(std::string_view text) {
  std::size_t first = text.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of('.') - first + 1);
}

}  // namespace

std::set<std::string> knownCommands(const std::vector<LanguageServerDefinition>& definitions) {
  std::set<std::string> names;
  for (const auto& definition : definitions)
    for (const auto& alternative : definition.commands)
      if (!alternative.empty()) names.insert(alternative.front());
  return names;
}

std::vector<LanguageServerDefinition> parse(const JSONValue::Object& servers, std::string_view plugin,
                                            const std::set<std::string>& known) {
  std::vector<LanguageServerDefinition> made;
  for (const auto& [name, entry] : servers) {
    if (entry.kind() != JSONValue::Kind::object) continue;
    const JSONValue* command = entry["command"];
    if (command == nullptr || command->stringValue() == nullptr || command->stringValue()->empty()) continue;
    // Whole strings are compared, so a known "clangd" does not match a command written as
    // "/usr/bin/clangd".
    if (known.contains(*command->stringValue())) continue;
    const JSONValue* mapping = entry["extensionToLanguage"];
    if (mapping == nullptr || mapping->kind() != JSONValue::Kind::object || mapping->objectValue().empty()) continue;
    // One language that is not a string drops the whole server. Checking all of them first lets
    // the loop below dereference stringValue() without a test.
    bool allStrings = true;
    for (const auto& [extension, language] : mapping->objectValue()) allStrings = allStrings && language.stringValue();
    if (!allStrings) continue;

    LanguageServerDefinition definition;
    // The id comes from the server name alone, so two plugins that declare the same name give two
    // definitions with the same id, in the order servers() visits them.
    definition.id = "claude-" + name;
    definition.language = name;
    // Keys in ascending order: of two that become equal, the first stays.
    for (const auto& [extension, language] : mapping->objectValue())
      definition.extraExtensions.emplace(unicode::lowercased(trimmedOfDots(extension)), *language.stringValue());
    std::vector<std::string> line{*command->stringValue()};
    if (const JSONValue* args = entry["args"]; args != nullptr && args->arrayValue() != nullptr) {
      // The words are collected apart from the command, so one that is not a string leaves the
      // command with no arguments at all instead of a partial list. The server itself is still
      // kept.
      std::vector<std::string> words;
      bool allWords = true;
      for (const auto& arg : *args->arrayValue()) {
        if (arg.stringValue() == nullptr) {
          allWords = false;
          break;
        }
        words.push_back(*arg.stringValue());
      }
      if (allWords) line.insert(line.end(), words.begin(), words.end());
    }
    definition.commands = {std::move(line)};
    definition.installHint = "It comes from the Claude Code plugin " + std::string(plugin) + ". See its README.";
    made.push_back(std::move(definition));
  }
  return made;
}

std::vector<LanguageServerDefinition> servers(const std::vector<LanguageServerDefinition>& known,
                                              std::string_view home) {
  std::vector<LanguageServerDefinition> found;
  const std::string folder = std::string(home) + "/.claude/plugins";
  auto installed = readObject(folder + "/installed_plugins.json");
  if (!installed) return found;
  const JSONValue* plugins = (*installed)["plugins"];
  if (plugins == nullptr || plugins->kind() != JSONValue::Kind::object) return found;
  const std::set<std::string> commands = knownCommands(known);

  // Keys in ascending order, so the same-named server of the first plugin comes first.
  for (const auto& [key, ignored] : plugins->objectValue()) {
    auto split = pieces(key);
    // The market becomes a folder name in the path below, where ".." or a "/" would lead out of
    // the marketplaces folder. The plugin name needs no such test, as it is only compared and
    // shown.
    if (!split || !isPlainComponent(split->second)) continue;
    auto market = readObject(folder + "/marketplaces/" + split->second + "/.claude-plugin/marketplace.json");
    if (!market) continue;
    const JSONValue* listed = (*market)["plugins"];
    if (listed == nullptr || listed->arrayValue() == nullptr) continue;
    // A single element that is not an object rejects the whole list, so the name search below
    // looks up keys in objects only.
    bool allObjects = true;
    for (const auto& element : *listed->arrayValue())
      allObjects = allObjects && element.kind() == JSONValue::Kind::object;
    if (!allObjects) continue;
    for (const auto& element : *listed->arrayValue()) {
      const JSONValue* name = element["name"];
      if (name == nullptr || name->stringValue() == nullptr || *name->stringValue() != split->first) continue;
      const JSONValue* declared = element["lspServers"];
      if (declared != nullptr && declared->kind() == JSONValue::Kind::object) {
        for (auto& server : parse(declared->objectValue(), split->first, commands)) found.push_back(std::move(server));
      }
      // The first entry with the plugin's name settles the matter even when it declares no
      // servers; later entries of that name are not looked at.
      break;
    }
  }
  return found;
}

}  // namespace vesk::ClaudeLanguagePlugins
