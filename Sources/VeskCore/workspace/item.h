// Every tab of a workspace is an Item: an id, what the tab shows (a terminal,
// a file, a web page, the settings page, a diff or a plugin panel) and whether
// it is a preview. Content this build does not recognise is kept as its JSON
// and written back unchanged. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"
#include "VeskCore/git/diff_target.h"
#include "VeskCore/workspace/interface_text.h"

namespace vesk {

struct TerminalSpec {
  std::optional<std::string> command{};  // absent or blank: the user's shell
  std::string cwd{};
  std::optional<std::string> title{};
  std::optional<std::string> plugin{};        // the plugin whose terminal command opened it
  std::optional<std::string> sessionID{};     // the agent conversation to resume
  std::optional<std::string> typedAgent{};    // the agent id known to run in a shell terminal
  std::optional<bool> runsFiles{};            // the terminal files are run in
  std::optional<std::string> startsFolder{};  // a start's terminal: the start's folder
  std::optional<std::string> startsEntry{};   // a start's terminal: the start entry's id

  // No command, or one of horizontal white space only (line breaks are not blank).
  bool isShell() const;
  // Whether a hook event from this agent id belongs to the terminal: a shell
  // takes every agent until one is known to run in it; a terminal started as
  // an agent takes only that agent; any other program takes every agent.
  bool acceptsHook(std::string_view agentID) const;

  bool operator==(const TerminalSpec&) const = default;
  std::size_t hash() const;
  JSONValue jsonValue() const;
  static tl::expected<TerminalSpec, JSONError> fromJSON(const JSONValue& value);
};

struct FileSpec {
  std::string path{};  // absolute
  std::optional<std::int64_t> line{};
  std::optional<std::int64_t> col{};
  std::optional<bool> showSource{};  // the source text rather than the rendered view
  std::optional<bool> forceDark{};
  std::optional<std::string> viewer{};

  bool operator==(const FileSpec&) const = default;
  std::size_t hash() const;
  JSONValue jsonValue() const;
  static tl::expected<FileSpec, JSONError> fromJSON(const JSONValue& value);
};

struct WebSpec {
  std::string url{};  // as given
  std::optional<bool> forceDark{};
  std::optional<std::string> title{};

  bool operator==(const WebSpec&) const = default;
  std::size_t hash() const;
  JSONValue jsonValue() const;
  static tl::expected<WebSpec, JSONError> fromJSON(const JSONValue& value);
};

struct DiffSpec {
  std::string path{};
  std::optional<std::string> turn{};    // the agent turn whose changes are shown
  std::optional<std::string> commit{};
  std::optional<bool> branch{};         // the whole branch's changes
  std::optional<std::vector<std::string>> range{};  // two revisions, from and to
  std::optional<bool> unsaved{};        // the editor's unsaved changes

  // A spec whose `branch` is stored only when the flag is true; range and
  // unsaved absent.
  static DiffSpec make(std::string path, std::optional<std::string> turn = std::nullopt,
                       std::optional<std::string> commit = std::nullopt, bool branch = false);

  // A commit, then a range of exactly two revisions, then the branch, else HEAD.
  DiffTarget target() const;
  // The commit's first 7 characters, or "branch", "turn", "unsaved", "branch" or "changes".
  std::string englishScopeWord() const;
  // The same, the words (never a commit) in the interface language.
  std::string scopeWord(const InterfaceText& display) const;

  bool operator==(const DiffSpec&) const = default;
  std::size_t hash() const;
  JSONValue jsonValue() const;
  static tl::expected<DiffSpec, JSONError> fromJSON(const JSONValue& value);
};

struct PluginPanelSpec {
  std::string plugin{};
  std::string panel{};  // the panel's id within the plugin
  std::optional<std::string> title{};
  std::optional<JSONValue::Object> args{};  // handed to the panel

  bool operator==(const PluginPanelSpec&) const = default;
  std::size_t hash() const;
  // Numbers in "args" that are not finite are written as null.
  JSONValue jsonValue() const;
  static tl::expected<PluginPanelSpec, JSONError> fromJSON(const JSONValue& value);
};

// The settings page: content without a payload.
struct SettingsPage {
  bool operator==(const SettingsPage&) const = default;
};

// What a tab shows. Stored as a one-member object named by the kind, the
// spec under "_0" ({"file": {"_0": {...}}}, {"settings": {}}); any other
// object is unknown content, kept and written back as read.
struct ItemContent {
  // In case order; also the variant's index.
  enum class Kind { terminal, file, web, settings, diff, plugin, unknown };

  std::variant<TerminalSpec, FileSpec, WebSpec, SettingsPage, DiffSpec, PluginPanelSpec, JSONValue> value;

  ItemContent() : value(SettingsPage{}) {}
  ItemContent(TerminalSpec spec) : value(std::move(spec)) {}
  ItemContent(FileSpec spec) : value(std::move(spec)) {}
  ItemContent(WebSpec spec) : value(std::move(spec)) {}
  ItemContent(SettingsPage page) : value(page) {}
  ItemContent(DiffSpec spec) : value(std::move(spec)) {}
  ItemContent(PluginPanelSpec spec) : value(std::move(spec)) {}
  static ItemContent settings() { return ItemContent(SettingsPage{}); }
  static ItemContent unknown(JSONValue raw) {
    ItemContent c;
    c.value = std::move(raw);
    return c;
  }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool isUnknown() const { return kind() == Kind::unknown; }
  // "terminal", "file", "web", "diff", "plugin" or "settings"; for unknown
  // content the name of one member of its object, else "unknown".
  std::string kindName() const;

  // The payload of that kind; nullptr for any other.
  const TerminalSpec* terminal() const { return std::get_if<TerminalSpec>(&value); }
  TerminalSpec* terminal() { return std::get_if<TerminalSpec>(&value); }
  const FileSpec* file() const { return std::get_if<FileSpec>(&value); }
  FileSpec* file() { return std::get_if<FileSpec>(&value); }
  const WebSpec* web() const { return std::get_if<WebSpec>(&value); }
  const DiffSpec* diff() const { return std::get_if<DiffSpec>(&value); }
  const PluginPanelSpec* plugin() const { return std::get_if<PluginPanelSpec>(&value); }
  const JSONValue* unknownValue() const { return std::get_if<JSONValue>(&value); }

  bool operator==(const ItemContent&) const = default;
  // The case first, then the payload.
  std::size_t hash() const;
  // Unknown content as read (numbers that are not finite as null).
  JSONValue jsonValue() const;
  // Fails for a value that is not an object, or a known kind whose body is
  // not an object holding a readable "_0".
  static tl::expected<ItemContent, JSONError> fromJSON(const JSONValue& value);
};

struct Item {
  std::string id{};
  ItemContent content;
  bool isPreview = false;  // replaced by the next preview added to its group

  // The title the tab shows when the person gave it none, in English.
  std::string defaultTitle() const;
  // The same with its words ("Settings", a diff's scope word) in the interface language.
  std::string shownDefaultTitle(const InterfaceText& display) const;
  // The path of a file item; nothing for every other kind, diffs included.
  std::optional<std::string> filePath() const;

  bool operator==(const Item&) const = default;
  std::size_t hash() const;
  // {"id", "content", "isPreview"}, all three always written and required.
  JSONValue jsonValue() const;
  static tl::expected<Item, JSONError> fromJSON(const JSONValue& value);
};

}  // namespace vesk

template <>
struct std::hash<vesk::Item> {
  std::size_t operator()(const vesk::Item& item) const { return item.hash(); }
};
template <>
struct std::hash<vesk::ItemContent> {
  std::size_t operator()(const vesk::ItemContent& content) const { return content.hash(); }
};
