// ThemeDiscovery: the colour themes other apps on this machine bring, found
// without reading them: those the editor extensions of Cursor and VS Code
// contribute (bundled with the app or installed by the person) and Ghostty's
// theme files; and the theme each editor's settings choose. A find's path is
// the file ThemeImport::read takes. Reads folders afresh on every call,
// writes nothing, never fails; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ThemeDiscovery {

// One theme found in another app.
struct Found {
  std::string name;           // as the app shows it, or the Ghostty file's name
  std::string path;           // absolute path of the theme file
  std::string from;           // "Cursor", "VS Code" or "Ghostty"
  std::optional<bool> dark;   // absent when the app does not say (always for Ghostty)

  std::string id() const { return from + "/" + path; }
  bool operator==(const Found&) const = default;
};

// Where the apps themselves are installed.
constexpr std::string_view kApplications = "/Applications";

// Every find, in order: Cursor's bundled then installed extensions, VS
// Code's the same, then Ghostty's bundled and the person's theme folders;
// each app's theme of one name listed once, from the first folder holding it.
std::vector<Found> available(std::string_view home, std::string_view applications = kApplications);

// App ("Cursor", "VS Code") to the "workbench.colorTheme" text of its user
// settings file (JSON with comments); an app without one has no entry.
std::map<std::string, std::string> inUse(std::string_view home);

// The finds of every extension in one extensions folder, in listing order:
// the themes its package.json contributes, named by their label (or id,
// or file name), with "%key%" names looked up in package.nls.json.
std::vector<Found> extensionThemes(std::string_view folder, std::string_view from);

}  // namespace vesk::ThemeDiscovery
