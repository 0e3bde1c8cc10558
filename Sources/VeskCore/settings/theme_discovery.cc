/*
 * Walks the folder layouts of two editors and a terminal and gathers the themes found there,
 * opening the extensions' manifests but not the theme files. extensionThemes() covers one
 * extensions folder; available() runs it over four, adds the terminal's file listings and then
 * drops repeats, so the order of its calls decides which of two same-named themes survives.
 * inUse() stands apart and looks only at the editors' settings. A folder that can't be listed or
 * JSON that doesn't decode adds nothing, and the walk goes on.
 */
#include "VeskCore/settings/theme_discovery.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/jsonc.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/settings/theme_text.h"

namespace vesk::ThemeDiscovery {

namespace fs = std::filesystem;

namespace {

// The limit handed to readFile for each JSON file here: manifests, their text tables and the
// editors' settings.
constexpr std::size_t kMaxPackageBytes = 4 * 1024 * 1024;

// The names of a folder's entries not beginning with ".", sorted; none when it cannot be listed.
std::vector<std::string> visibleEntries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overloads keep a missing or forbidden folder from throwing. An error partway
  // ends the loop, and the names gathered so far are kept.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name.front() != '.') names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting gives the same listing each time, and with it the same
  // winner among repeated names.
  std::sort(names.begin(), names.end());
  return names;
}

// A strict JSON object from a file; nothing for anything else.
std::optional<JSONValue> objectFile(const fs::path& file, bool withComments) {
  auto bytes = ThemeText::readFile(file, kMaxPackageBytes);
  if (!bytes) return std::nullopt;
  std::string text = utf8::repaired(*bytes);
  // Only the settings file asks for comments to be stripped; manifests and text tables must decode
  // as they stand.
  auto value = JSONValue::decode(withComments ? JSONC::strip(text) : text);
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  return std::move(*value);
}

// Null both for a missing member and for one that isn't a string. The pointer leads into the
// object, so it must not outlive it.
const std::string* text(const JSONValue& object, std::string_view key) {
  const JSONValue* member = object[key];
  return member ? member->stringValue() : nullptr;
}

// A theme's shown name: a "%key%" label looked up in the extension's texts.
std::string themeName(const JSONValue& theme, const std::string& path, const JSONValue& texts) {
  std::string name;
  if (const std::string* label = text(theme, "label")) {
    name = *label;
  } else if (const std::string* id = text(theme, "id")) {
    name = *id;
  } else {
    name = std::string(TextRules::lastPathComponent(path));  // "themes/dusk/" is "dusk", never empty
  }
  // The length test keeps a lone "%" from counting as both ends of a label. For "%dusk.label%", 12
  // characters, the key looked up is the 10 between the signs: "dusk.label".
  if (name.size() < 2 || name.front() != '%' || name.back() != '%') return name;
  const JSONValue* entry = texts[std::string_view(name).substr(1, name.size() - 2)];
  if (entry && entry->stringValue()) return *entry->stringValue();
  // A text may be a plain string or an object that holds it under "message"; both forms are
  // accepted.
  if (entry && entry->kind() == JSONValue::Kind::object) {
    if (const std::string* message = text(*entry, "message")) return *message;
  }
  // The key led to no text, so the id is shown instead, and without one the raw "%key%" stays.
  if (const std::string* id = text(theme, "id")) return *id;
  return name;
}

}  // namespace

std::vector<Found> extensionThemes(std::string_view folder, std::string_view from) {
  std::vector<Found> finds;
  for (const std::string& entry : visibleEntries(fs::path(folder))) {
    const fs::path extension = fs::path(folder) / entry;
    auto package = objectFile(extension / "package.json", false);
    if (!package) continue;
    const JSONValue* contributes = (*package)["contributes"];
    if (!contributes || contributes->kind() != JSONValue::Kind::object) continue;
    const JSONValue* themes = (*contributes)["themes"];
    if (!themes || !themes->arrayValue()) continue;
    const JSONValue::Array& list = *themes->arrayValue();
    // One entry that isn't an object rules out the extension's whole list. An empty list passes
    // and simply adds nothing.
    if (!std::all_of(list.begin(), list.end(), [](const JSONValue& t) { return t.kind() == JSONValue::Kind::object; })) {
      continue;
    }
    const std::optional<JSONValue> nls = objectFile(extension / "package.nls.json", false);
    // A named empty object, so that the reference below has something living to refer to when
    // there is no text table.
    const JSONValue noTexts{JSONValue::Object{}};
    const JSONValue& texts = nls ? *nls : noTexts;
    for (const JSONValue& theme : list) {
      const std::string* path = text(theme, "path");
      if (!path) continue;
      Found found;
      found.name = themeName(theme, *path, texts);
      const std::string* kind = text(theme, "uiTheme");
      // A missing or empty uiTheme leaves dark absent. "vs" and "hc-light" mean light; any other
      // word, such as "vs-dark", means dark.
      if (kind && !kind->empty()) found.dark = !(*kind == "vs" || *kind == "hc-light");
      found.path = ThemeText::joined(extension, *path).string();
      found.from = std::string(from);
      finds.push_back(std::move(found));
    }
  }
  return finds;
}

std::vector<Found> available(std::string_view home, std::string_view applications) {
  const std::string apps(applications);
  const std::string user(home);
  std::vector<Found> all;
  auto add = [&](std::vector<Found> finds) {
    all.insert(all.end(), std::make_move_iterator(finds.begin()), std::make_move_iterator(finds.end()));
  };
  // Bundled folders go before installed ones for each editor, because the pass at the end keeps
  // the first theme of a name.
  add(extensionThemes(apps + "/Cursor.app/Contents/Resources/app/extensions", "Cursor"));
  add(extensionThemes(user + "/.cursor/extensions", "Cursor"));
  add(extensionThemes(apps + "/Visual Studio Code.app/Contents/Resources/app/extensions", "VS Code"));
  add(extensionThemes(user + "/.vscode/extensions", "VS Code"));
  for (const std::string& folder :
       {apps + "/Ghostty.app/Contents/Resources/ghostty/themes", user + "/.config/ghostty/themes"}) {
    // The entry's name serves as the theme's name; brightness stays absent because finding it
    // would mean opening the file.
    for (const std::string& entry : visibleEntries(folder)) all.push_back({entry, folder + "/" + entry, "Ghostty", std::nullopt});
  }

  // One theme of a name per app, from the first folder that holds it.
  std::set<std::string> seen;
  std::vector<Found> unique;
  for (Found& found : all) {
    // The app is part of the key, so "Cursor/Dusk" and "VS Code/Dusk" both stay. Names are
    // compared exactly, so "Dusk" and "dusk" are two themes.
    if (seen.insert(found.from + "/" + found.name).second) unique.push_back(std::move(found));
  }
  return unique;
}

std::map<std::string, std::string> inUse(std::string_view home) {
  std::map<std::string, std::string> chosen;
  // The first of each pair is the key in the result, the same word extensionThemes() gets as its
  // source; the second is the editor's folder name under Application Support, where VS Code is
  // just "Code".
  for (auto [app, folder] : {std::pair{"Cursor", "Cursor"}, std::pair{"VS Code", "Code"}}) {
    fs::path file = fs::path(std::string(home)) / "Library/Application Support" / folder / "User/settings.json";
    auto settings = objectFile(file, true);
    if (!settings) continue;
    if (const std::string* theme = text(*settings, "workbench.colorTheme")) chosen.emplace(app, *theme);
  }
  return chosen;
}

}  // namespace vesk::ThemeDiscovery
