// PluginManifest: what a plugin adds to the app and what it runs, as declared
// in ".vesk-plugin/plugin.json" at the top of its folder. Plain values; the
// reading and writing functions keep no state. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"
#include "VeskCore/plugins/plugin_manifest_error.h"

namespace vesk {

struct PluginManifest {
  using Strings = std::vector<std::string>;

  // Where a program runs: where the workspace lives, or always on the Mac.
  enum class Place { workspace, mac };
  // Where a command's panel opens.
  enum class Opening { tab, peek, right, down };
  // How the output of an exec command is shown.
  enum class Display { toast, none };
  // Which files are saved before a command runs.
  enum class Saving { front, all };
  // What a background process is told of.
  enum class Event { frontFile, openFiles, saved, filesChanged };

  struct Choice {
    std::string value;
    std::optional<std::string> label;
    std::optional<std::string> detail;
    std::optional<std::string> symbol;
    bool operator==(const Choice&) const = default;

    // The choices in a provider's answer: the array under "items", else under
    // "options", else the answer itself when it is an array; at most `limit`
    // elements are looked at, and those that make no choice are dropped.
    static std::vector<Choice> list(const JSONValue& answer, std::size_t limit);
  };

  // Where an answer comes from: a program line or a background process.
  struct Provider {
    std::optional<Strings> exec;
    std::optional<std::string> process;
    std::optional<std::string> method;
    std::optional<Place> where;
    std::optional<double> timeout;
    bool operator==(const Provider&) const = default;
  };

  // When a provider runs again.
  struct Refresh {
    std::optional<double> every;
    std::optional<bool> onSave;
    std::optional<bool> onFrontFile;
    std::optional<bool> onFileChange;
    bool operator==(const Refresh&) const = default;
  };

  struct Input {
    enum class Kind { text, choice };
    std::string name;
    std::string prompt;
    std::optional<Kind> type;
    std::optional<std::string> placeholder;
    std::optional<std::string> defaultValue;  // JSON key "default"
    std::optional<std::vector<Choice>> options;
    std::optional<Provider> optionsFrom;
    bool operator==(const Input&) const = default;

    // The type when given; else a choice when options or optionsFrom is present; else text.
    Kind kind() const;
  };

  struct Command {
    std::string id;
    std::string title;
    std::optional<std::string> category;
    std::optional<std::string> key;
    std::optional<Strings> exec;
    std::optional<std::string> terminal;
    std::optional<std::string> panel;
    std::optional<std::string> ask;
    std::optional<std::string> process;
    std::optional<std::string> method;
    std::optional<Place> where;
    std::optional<Display> show;
    std::optional<Opening> open;
    std::optional<double> timeout;
    std::optional<std::vector<Input>> input;
    std::optional<Saving> save;
    bool operator==(const Command&) const = default;

    // "exec", "terminal", "panel", "ask", "process": each the command has, in that order.
    std::vector<std::string> actions() const;
  };

  struct Setting {
    enum class Kind { toggle, choice, number, text, list };
    struct Option {
      std::string value;
      std::optional<std::string> label;
      bool operator==(const Option&) const = default;
    };
    std::string key;
    std::string title;
    std::optional<std::string> explanation;
    Kind type = Kind::toggle;
    std::optional<std::vector<Option>> options;
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> step;
    std::optional<std::string> placeholder;
    std::optional<JSONValue> defaultValue;  // JSON key "default"; never a JSON null
    bool operator==(const Setting&) const = default;
  };

  struct Language {
    struct Comment {
      std::optional<std::string> line;
      std::optional<Strings> block;
      bool operator==(const Comment&) const = default;
    };
    struct Server {
      std::vector<Strings> commands;
      std::optional<Strings> rootMarkers;
      std::optional<Strings> localBins;
      std::optional<std::string> installHint;
      std::optional<std::string> languageID;
      bool operator==(const Server&) const = default;
    };
    std::string id;
    std::optional<std::string> name;
    std::optional<Strings> extensions;
    std::optional<Strings> fileNames;
    std::optional<Strings> interpreters;
    std::optional<Strings> aliases;
    std::optional<std::string> grammar;
    std::optional<Comment> comment;
    std::optional<bool> colonOpensBlock;
    std::optional<bool> isProse;
    std::optional<Server> server;
    bool operator==(const Language&) const = default;
  };

  struct Grammar {
    std::string scope;
    std::string path;
    std::optional<Strings> injectTo;
    bool operator==(const Grammar&) const = default;
  };

  struct Panel {
    struct Allowed {
      std::optional<Strings> network;
      std::optional<Strings> commands;
      std::optional<Strings> processes;
      std::optional<bool> agent;
      std::optional<bool> openFiles;
      std::optional<bool> editor;
      bool operator==(const Allowed&) const = default;
    };
    std::string id;
    std::string title;
    std::string entry;
    std::optional<std::string> symbol;
    std::optional<Allowed> allow;
    bool operator==(const Panel&) const = default;
  };

  struct Viewer {
    enum class Priority { defaultPriority, option };  // "default", "option"
    std::string panel;
    Strings patterns;
    std::optional<Priority> priority;
    std::optional<bool> writes;
    bool operator==(const Viewer&) const = default;
  };

  struct MenuItem {
    std::string title;
    std::string command;
    std::optional<std::string> symbol;
    bool operator==(const MenuItem&) const = default;
  };

  struct ToolbarButton {
    std::string title;
    std::optional<std::string> symbol;
    std::string command;
    bool operator==(const ToolbarButton&) const = default;
  };

  struct SidebarSection {
    std::string id;
    std::string title;
    std::optional<Provider> provider;
    std::optional<Refresh> refresh;
    std::optional<std::string> emptyText;
    std::optional<std::vector<ToolbarButton>> buttons;
    std::optional<std::vector<MenuItem>> menu;
    bool operator==(const SidebarSection&) const = default;
  };

  struct StatusItem {
    std::string id;
    std::optional<std::string> text;
    std::optional<std::string> symbol;
    std::optional<std::string> tooltip;
    std::optional<std::string> command;
    std::optional<Provider> provider;
    std::optional<Refresh> refresh;
    bool operator==(const StatusItem&) const = default;
  };

  struct FileButton {
    std::string title;
    std::optional<std::string> symbol;
    Strings patterns;
    std::string command;
    bool operator==(const FileButton&) const = default;
  };

  struct BackgroundProcess {
    std::string id;
    Strings exec;
    std::optional<Place> where;
    std::optional<double> idleMinutes;
    std::optional<std::vector<Event>> events;
    bool operator==(const BackgroundProcess&) const = default;
  };

  struct Highlight {
    std::string pattern;
    std::optional<std::int64_t> group;
    std::optional<Strings> files;
    std::optional<std::string> color;
    std::optional<std::string> background;
    std::optional<bool> underline;
    std::optional<bool> strikethrough;
    std::optional<bool> caseInsensitive;
    std::optional<bool> onlyInComments;
    bool operator==(const Highlight&) const = default;
  };

  struct FileMarks {
    std::string id;
    std::optional<Provider> provider;
    std::optional<Refresh> refresh;
    bool operator==(const FileMarks&) const = default;
  };

  struct AgentHalf {
    std::optional<std::string> claude;
    bool operator==(const AgentHalf&) const = default;
  };

  std::string name;
  std::optional<std::string> title;
  std::string version;
  std::optional<std::string> description;
  std::int64_t apiVersion = 0;
  std::optional<std::string> vesk;
  std::optional<Strings> test;
  std::optional<std::vector<Command>> commands;
  std::optional<std::vector<Setting>> settings;
  std::optional<std::vector<Language>> languages;
  std::optional<std::vector<Grammar>> grammars;
  std::optional<std::vector<Panel>> panels;
  std::optional<std::vector<Viewer>> viewers;
  std::optional<std::vector<SidebarSection>> sidebar;
  std::optional<std::vector<StatusItem>> statusBar;
  std::optional<std::vector<FileButton>> fileButtons;
  std::optional<std::vector<BackgroundProcess>> processes;
  std::optional<std::vector<Highlight>> highlights;
  std::optional<std::vector<FileMarks>> fileMarks;
  std::optional<AgentHalf> agent;
  bool operator==(const PluginManifest&) const = default;

  static constexpr std::string_view folderName = ".vesk-plugin";
  static constexpr std::string_view fileName = "plugin.json";
  // The plugin interface version this build speaks.
  static constexpr std::int64_t currentAPI = 1;
  // The largest manifest file read; a larger one fails as unreadable.
  static constexpr std::size_t maxFileSize = 4u << 20;

  // A manifest with these three members and every other absent.
  static PluginManifest make(std::string name, std::string version, std::int64_t apiVersion);

  // The manifest's path in a plugin folder: the folder, ".vesk-plugin", "plugin.json".
  static std::filesystem::path url(const std::filesystem::path& pluginFolder);

  // Reads and decodes the folder's manifest. Fails with `unreadable` (the
  // failed call, path and errno; a file over maxFileSize fails "read" with
  // EFBIG) or with the decoding error of the first fault.
  static tl::expected<PluginManifest, PluginManifestError> load(const std::filesystem::path& pluginFolder);

  // Decodes manifest bytes: strict JSON first, then every member in the
  // order of the fields above; the first fault is the error.
  static tl::expected<PluginManifest, PluginManifestError> decode(std::string_view bytes);
  // The same from a JSON value already read.
  static tl::expected<PluginManifest, PluginManifestError> fromJSON(const JSONValue& value);

  // The manifest as a JSON object: every present member under its key,
  // absent ones left out, an empty list written as an empty array.
  JSONValue encode() const;
  // The manifest's JSON text (keys sorted, "/" not escaped); fails only for a
  // number that is not finite.
  tl::expected<std::string, JSONError> encodeText(const JSONWriteOptions& options = {}) const;

  // The sentence for a person on why a manifest can't be used.
  static std::string explain(const PluginManifestError& error) { return error.description(); }

  // The title when present (even empty), else the name.
  const std::string& displayName() const { return title ? *title : name; }

  // What the person is told before turning the plugin on, from the manifest
  // alone (plugin_summary.cc). Every program line it can run (words joined by
  // spaces, a word holding what a shell would split or change in single
  // quotes; `terminal` lines as written), duplicates removed; not its test,
  // which runs only when a person runs it. PluginSummary::programs adds what
  // its agent part runs:
  std::vector<std::string> programs() const;
  bool runsPrograms() const { return !programs().empty(); }
  // The normalised addresses its panels may reach, duplicates removed.
  std::vector<std::string> networkAddresses() const;
  // Sentences on what its panels, viewers and commands may do beyond showing a page.
  std::vector<std::string> panelPowers() const;
  std::vector<std::string> shownPanelPowers() const;  // in the interface language
  // Counted phrases of what it adds ("1 panel", "3 settings").
  std::vector<std::string> additions() const;
  std::vector<std::string> shownAdditions() const;  // in the interface language
};

// The words of the enumerations as written in manifests, in the order of the cases.
template <class E>
struct PluginManifestWords;
template <>
struct PluginManifestWords<PluginManifest::Place> {
  static constexpr std::string_view words[] = {"workspace", "mac"};
};
template <>
struct PluginManifestWords<PluginManifest::Opening> {
  static constexpr std::string_view words[] = {"tab", "peek", "right", "down"};
};
template <>
struct PluginManifestWords<PluginManifest::Display> {
  static constexpr std::string_view words[] = {"toast", "none"};
};
template <>
struct PluginManifestWords<PluginManifest::Saving> {
  static constexpr std::string_view words[] = {"front", "all"};
};
template <>
struct PluginManifestWords<PluginManifest::Event> {
  static constexpr std::string_view words[] = {"frontFile", "openFiles", "saved", "filesChanged"};
};
template <>
struct PluginManifestWords<PluginManifest::Input::Kind> {
  static constexpr std::string_view words[] = {"text", "choice"};
};
template <>
struct PluginManifestWords<PluginManifest::Setting::Kind> {
  static constexpr std::string_view words[] = {"toggle", "choice", "number", "text", "list"};
};
template <>
struct PluginManifestWords<PluginManifest::Viewer::Priority> {
  static constexpr std::string_view words[] = {"default", "option"};
};

template <class E>
concept PluginManifestEnumeration = requires { PluginManifestWords<E>::words; };

// The word of a case.
template <PluginManifestEnumeration E>
std::string_view toString(E value) {
  return PluginManifestWords<E>::words[static_cast<std::size_t>(value)];
}

// The case of a word; nothing for any other text (matched exactly, case included).
template <PluginManifestEnumeration E>
std::optional<E> enumFromString(std::string_view word) {
  std::size_t i = 0;
  for (std::string_view w : PluginManifestWords<E>::words) {
    if (w == word) return static_cast<E>(i);
    ++i;
  }
  return std::nullopt;
}

}  // namespace vesk
