// EditorImport: what a person coming from an editor of the VS Code family
// (Cursor, VS Code, Windsurf, VSCodium, VS Code Insiders) can take along:
// which of them have a user folder, and a plan made from one editor's
// settings.json and keybindings.json (JSON with comments) of the settings to
// change, the colour theme's name and the shortcuts to add, with a count of
// the shortcuts that could not be carried over. Reads files, writes nothing;
// whatever cannot be read counts as absent. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/settings/keymap.h"
#include "VeskCore/settings/vesk_settings.h"

namespace vesk::EditorImport {

// One editor found on this machine.
struct Editor {
  std::string name;        // "VS Code" for the folder "Code", else the folder's name
  std::string userFolder;  // absolute path of its user folder

  std::string settingsPath() const { return userFolder + "/settings.json"; }
  std::string keybindingsPath() const { return userFolder + "/keybindings.json"; }

  bool operator==(const Editor&) const = default;
};

// One setting of this system to change: its settings-file key and new value.
struct Setting {
  std::string key;
  JSONValue value;
  bool operator==(const Setting&) const = default;
};

// What an import would change.
struct Plan {
  std::string editor;                   // the editor's name
  std::vector<Setting> settings;        // only values that differ from the current ones, in a fixed order
  std::optional<std::string> theme;     // the colour theme's name as written there
  std::vector<Keymap::Entry> shortcuts;  // key text and command id, "-" before the id for a removal
  std::int64_t shortcutsLeftOut = 0;    // the editor's shortcuts that could not be carried over

  Plan() = default;
  explicit Plan(std::string editorName) : editor(std::move(editorName)) {}

  // No settings, no theme and no shortcuts (left-out shortcuts do not count).
  bool isEmpty() const { return settings.empty() && !theme && shortcuts.empty(); }

  bool operator==(const Plan&) const = default;
};

// The editors' folder names under Application Support, in the order looked at:
// "Cursor", "Code", "Windsurf", "VSCodium", "Code - Insiders".
const std::vector<std::string>& editorNames();

// The 50 pairs of an editor's command id and this system's command id.
const std::vector<std::pair<std::string, std::string>>& commandIDs();

// The editors whose user folder (home + "/Library/Application Support/" +
// folder + "/User") holds a settings.json or a keybindings.json, in the order
// of editorNames().
std::vector<Editor> editors(std::string_view home);

// The plan from the editor's two files: a settings file that is not an
// object counts as no settings, a keybindings file that is not a list of
// objects as no keybindings. `commands` are the command ids the app can bind.
Plan plan(const Editor& editor, const VeskSettings& current, const std::unordered_set<std::string>& commands);

// The plan from the editor's settings and keybindings already read.
Plan plan(std::string_view editor, const JSONValue::Object& settings, const JSONValue::Array& keybindings,
          const VeskSettings& current, const std::unordered_set<std::string>& commands);

// A file read as UTF-8 (at most 4 MB), comments and trailing commas removed,
// then strict JSON whose top level is an object or a list; nothing on any failure.
std::optional<JSONValue> read(std::string_view path);

// The first real font of a font-family list ("'JetBrains Mono', Menlo,
// monospace" gives JetBrains Mono); nothing when it names only generic families.
std::optional<std::string> firstFont(std::string_view families);

// An editor's key text in this system's form: lower case, "meta" and
// "command" as "cmd", "option" as "alt", "control" as "ctrl", a trailing "++"
// kept as the key "+", other empty parts dropped. Nothing for no press, three
// or more presses, a press holding "[", or a result that is not key text.
std::optional<std::string> normalizedKey(std::string_view key);

}  // namespace vesk::EditorImport
