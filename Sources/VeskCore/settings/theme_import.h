// ThemeImport: colour schemes made for other programs turned into themes:
// iTerm2 colour presets (XML or binary property lists), Ghostty theme files
// (key = value lines) and, through code_theme_import.h, the colour themes of
// VS Code-family editors. Recognises the kind of a file and names the theme
// after it. Reads the named files, writes nothing; any thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/settings/theme.h"

namespace vesk {

// The one error of theme import: an English sentence and the same sentence
// in the interface language, for the person.
struct ThemeImportFailure {
  std::string sentence;  // English
  std::string shown;     // in the interface language

  // The failure of an English sentence: `english` is the translation key,
  // and its "%@" are filled with `values` in both texts.
  static ThemeImportFailure make(std::string_view english, const std::vector<std::string>& values = {});

  const std::string& description() const { return sentence; }
  bool operator==(const ThemeImportFailure&) const = default;
};

namespace ThemeImport {

using Failure = ThemeImportFailure;

// The colours a terminal palette gives; each present text is in ThemeColor::hex form.
struct TerminalPalette {
  std::string name;
  bool dark = true;  // whether to start from the standard dark or light theme
  std::optional<std::string> background;
  std::optional<std::string> foreground;
  std::optional<std::string> cursor;
  std::optional<std::string> selection;
  std::array<std::optional<std::string>, 16> ansi;
  std::string source;  // "iTerm2", "Ghostty" or "VS Code"
};

// The theme of the file: ".itermcolors" (any case), or bytes that begin with
// "<?xml" or "bplist", are an iTerm2 preset; text whose first non-blank
// character is "{" is a VS Code-family theme; anything else a Ghostty theme.
// The theme is named after the file: its stem without "-color-theme", "_"
// and "-" as spaces, capitalised when it has no capitals. Fails with the
// chosen reader's failure, or "Couldn't read <file name>." when the file
// cannot be read (or is larger than 8 MB).
tl::expected<Theme, Failure> read(const std::filesystem::path& file);

// The theme of an iTerm2 preset's bytes. Fails when the bytes are no property
// list dictionary, or when it has neither a background nor an ANSI colour.
tl::expected<Theme, Failure> iTerm(std::string_view bytes, std::string name);

// The theme of a Ghostty theme file's text ("background", "foreground",
// "cursor-color", "selection-background" and "palette = N=#rrggbb"). Fails
// when it gives neither a background nor a palette colour.
tl::expected<Theme, Failure> ghostty(std::string_view text, std::string name);

// A whole theme from terminal colours, starting from the standard theme of
// the palette's brightness: missing colours come from it, eight ANSI colours
// serve for the bright half too, the selection defaults to the foreground at
// alpha 0.28, and the editor's token colours are taken from the ANSI colours
// (the comment from bright black, or a foreground mixed toward the background
// when bright black is too faint). Never fails.
Theme terminalTheme(const TerminalPalette& palette);

// JSON with comments as plain JSON: the system's one stripper (JSONC::strip),
// which also drops a trailing comma when a comment stands before the bracket.
std::string stripJSONC(std::string_view text);

// The theme name made from a file name, as read() names themes.
std::string themeName(const std::filesystem::path& file);

}  // namespace ThemeImport

}  // namespace vesk
